// Placement words across the hosts of a fabric (fabric.hpp): a rank file
// sends each rank to the host its line names, whatever the host list's
// order, and each host binds its ranks to their slots; --display-map
// shows the same placement before the ranks start.
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fabric.hpp"
#include "job_dir.hpp"
#include "launcher_run.hpp"
#include "text_file.hpp"

namespace zt {
namespace {

constexpr int kJobMs = 120000;
constexpr int kGoneMs = 5000;

class PlacementAcrossHosts : public ::testing::TestWithParam<FabricKind> {
 protected:
  void SetUp() override {
    fabric_ = GetParam().make();
    ASSERT_TRUE(fabric_->ok());
  }
  std::unique_ptr<Fabric> fabric_;
};

// Each rank says which stand-in host started it (the remote shell marks
// its agent's environment, which the ranks inherit).
const char kSayHost[] = "echo \"rank $ZAVARE_RANK on ${FAKE_RSH_MARK#*@} smp $SMP_ID/$SMP_PROCESS\"";

TEST_P(PlacementAcrossHosts, RankFileSendsEachRankToItsHostAndSlots) {
  ASSERT_EQ(fabric_->hosts(), 2);
  ASSERT_EQ(fabric_->np(), 4);
  const std::string a = fabric_->host(0), b = fabric_->host(1);
  JobDir dir;
  const std::string file = dir.file("ranks");
  ASSERT_TRUE(write_text(file, "rank 0=" + b + " slot=0\n"
                               "rank 1=" + a + " slot=0\n"
                               "rank 2=" + b + "\n"
                               "rank 3=" + a + " slot=0\n"));
  std::unique_ptr<FabricJob> job = fabric_->start(
      {"--rankfile", file, "--display-map", "--report-bindings", "sh", "-c", kSayHost});
  LauncherRun& run = job->run();
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
  EXPECT_EQ(sorted_lines(run.out()),
            (std::vector<std::string>{"rank 0 on " + b + " smp 0/2", "rank 1 on " + a + " smp 0/2",
                                      "rank 2 on " + b + " smp 1/2", "rank 3 on " + a + " smp 1/2"}))
      << run.describe();
  std::string map;
  for (const std::string& l : lines_in(run.err())) {
    if (l.rfind("zavare_run: map: ", 0) == 0) map += l + "\n";
  }
  EXPECT_EQ(map, "zavare_run: map: 4 ranks on 2 hosts, bound by the rank file's slots (cores)\n"
                 "zavare_run: map: host " + b + ": ranks 0,2 (2)\n"
                 "zavare_run: map:   rank 0: slot=0\n"
                 "zavare_run: map: host " + a + ": ranks 1,3 (2)\n"
                 "zavare_run: map:   rank 1: slot=0\n"
                 "zavare_run: map:   rank 3: slot=0\n")
      << run.describe();
  // Slot 0 is the same core on every stand-in host (they are this
  // machine); the rank without a slot is not bound.
  const std::regex said(R"(zavare_run: rank (\d) on (\S+): cpus (\S+)( \(not bound\))?)");
  struct Said {
    std::string host, cpus;
    bool unbound = false;
  };
  std::map<int, Said> by_rank;
  for (const std::string& l : lines_in(run.err())) {
    std::smatch m;
    if (std::regex_match(l, m, said)) by_rank[std::stoi(m[1])] = {m[2], m[3], m[4].matched};
  }
  ASSERT_EQ(by_rank.size(), 4u) << run.describe();
  EXPECT_EQ(by_rank[0].host, b);
  EXPECT_EQ(by_rank[1].host, a);
  EXPECT_EQ(by_rank[0].cpus, by_rank[1].cpus);
  EXPECT_EQ(by_rank[3].cpus, by_rank[1].cpus);
  EXPECT_FALSE(by_rank[0].unbound);
  EXPECT_TRUE(by_rank[2].unbound) << run.describe();
  EXPECT_TRUE(fabric_->all_empty_after(kGoneMs));
}

// A slot the remote host lacks ends the job there, naming the rank and host.
TEST_P(PlacementAcrossHosts, ASlotTheHostLacksEndsTheJobNamingTheRank) {
  const std::string a = fabric_->host(0), b = fabric_->host(1);
  JobDir dir;
  const std::string file = dir.file("ranks");
  ASSERT_TRUE(write_text(file, "rank 0=" + a + "\nrank 1=" + a + "\nrank 2=" + b +
                               "\nrank 3=" + b + " slot=100000\n"));
  std::unique_ptr<FabricJob> job = fabric_->start({"--rankfile", file, "true"});
  LauncherRun& run = job->run();
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 1) << run.describe();
  EXPECT_NE(run.err().find("zavare_run: rank 3 (host " + b +
                           ") cannot be bound: --rankfile slot=100000: core 100000, but this "
                           "host has "),
            std::string::npos)
      << run.describe();
  EXPECT_TRUE(fabric_->all_empty_after(kGoneMs));
}

const auto kName = [](const auto& info) { return info.param.name; };
// The stand-in remote shell names the host in the ranks' environment.
INSTANTIATE_TEST_SUITE_P(Fabrics, PlacementAcrossHosts, ::testing::Values(loopback_fabric(2, 2)),
                         kName);

}  // namespace
}  // namespace zt
