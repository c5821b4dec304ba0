// CPU binding on real ranks: what sched_getaffinity tells each rank (as
// taskset -p prints it), what --report-bindings and --report say, a
// synthetic topology handed to the host server through HWLOC_SYNTHETIC,
// and a cpuset around zavare_run that no rank leaves.
#include <sched.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "job_dir.hpp"
#include "launcher_run.hpp"
#include "netns_hosts.hpp"
#include "report_reader.hpp"
#include "text_file.hpp"

namespace zt {
namespace {

constexpr int kJobMs = 60000;
// Each rank prints "rank R: L", L being its own affinity list.
const char kShowAffinity[] =
    "echo \"rank $ZAVARE_RANK: $(taskset -pc $$ | sed 's/.*: //')\"";

std::map<int, std::string> affinity_of(const std::string& out) {
  std::map<int, std::string> got;
  const std::regex line(R"(rank (\d+): (\S+))");
  for (const std::string& l : lines_in(out)) {
    std::smatch m;
    if (std::regex_match(l, m, line)) got[std::stoi(m[1])] = m[2];
  }
  return got;
}

std::set<int> cpus_in(const std::string& list) {
  std::set<int> out;
  const std::regex range(R"((\d+)(?:-(\d+))?)");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), range); it != std::sregex_iterator(); ++it) {
    const int lo = std::stoi((*it)[1]);
    const int hi = (*it)[2].matched ? std::stoi((*it)[2]) : lo;
    for (int c = lo; c <= hi; ++c) out.insert(c);
  }
  return out;
}

int machine_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}

TEST(BindingJob, RanksBoundToCoresGetDisjointCpusAndSayWhich) {
  const int n = machine_cpus();
  ASSERT_GE(n, 1);
  JobDir dir;
  const std::string report = dir.file("report.json");
  LauncherRun run({"-n", std::to_string(n), "--bind-to", "core", "--report-bindings", "--report",
                   report, "sh", "-c", kShowAffinity});
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
  const std::map<int, std::string> got = affinity_of(run.out());
  ASSERT_EQ(got.size(), static_cast<size_t>(n)) << run.describe();
  std::set<int> seen;
  const auto doc = read_report(report);
  for (const auto& [rank, list] : got) {
    for (int c : cpus_in(list)) EXPECT_TRUE(seen.insert(c).second) << "cpu " << c << " twice";
    // What the rank sees is what was reported, on the terminal and in the report.
    const std::string said = "zavare_run: rank " + std::to_string(rank) + " on " +
                             doc["ranks"][rank]["host"].get<std::string>() + ": cpus " + list;
    EXPECT_EQ(count_lines_equal(run.err(), said), 1) << said << "\n" << run.describe();
    EXPECT_EQ(doc["ranks"][rank]["cpus"], list);
  }
}

TEST(BindingJob, NoRankIsBoundOutsideTheCpusetAroundTheLauncher) {
  ASSERT_GE(machine_cpus(), 1);
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  int last = -1;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) last = c;
  }
  RunSetup only_last;
  only_last.prefix = {"taskset", "-c", std::to_string(last)};
  for (const char* bind : {"none", "core", "hwthread"}) {
    SCOPED_TRACE(bind);
    LauncherRun run({"-n", "3", "--bind-to", bind, "--oversubscribe", "sh", "-c", kShowAffinity},
                    only_last);
    ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
    EXPECT_EQ(run.exit_code(), 0) << run.describe();
    const std::map<int, std::string> got = affinity_of(run.out());
    EXPECT_EQ(got.size(), 3u) << run.describe();
    for (const auto& [rank, list] : got) EXPECT_EQ(list, std::to_string(last)) << "rank " << rank;
  }
  // Without --oversubscribe, one CPU is too few for three ranks.
  LauncherRun refused({"-n", "3", "--bind-to", "core", "sh", "-c", kShowAffinity}, only_last);
  ASSERT_TRUE(refused.finish(kJobMs)) << refused.describe();
  EXPECT_EQ(refused.exit_code(), 1) << refused.describe();
  EXPECT_NE(refused.err().find("cannot be bound: --bind-to core: 3 ranks need 3 cores, but 1 can "
                               "be used here (--oversubscribe shares them)\n"),
            std::string::npos)
      << refused.describe();
}

// Each host's server binds its own ranks and says so over its link.
TEST(BindingJob, AgentsBindTheirRanksAndReportThem) {
  NetnsHosts hosts(2);
  ASSERT_TRUE(hosts.ok()) << hosts.error();
  JobDir dir;
  const std::string report = dir.file("report.json");
  LauncherRun run({"-n", "4", "--hosts", hosts.hosts(2), "--bind", hosts.launcher_address(),
                   "--rsh", hosts.rsh(), "--bind-to", "core", "--oversubscribe",
                   "--report-bindings", "--report", report, "sh", "-c", kShowAffinity});
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
  const std::map<int, std::string> got = affinity_of(run.out());
  ASSERT_EQ(got.size(), 4u) << run.describe();
  const auto doc = read_report(report);
  for (const auto& [rank, list] : got) {
    EXPECT_EQ(count_lines_equal(run.err(), "zavare_run: rank " + std::to_string(rank) + " on " +
                                               hosts.address(rank / 2) + ": cpus " + list),
              1)
        << run.describe();
    EXPECT_EQ(doc["ranks"][rank]["cpus"], list);
  }
  EXPECT_TRUE(hosts.all_empty_after(5000));
}

// Each rank's CPUs as --report-bindings gave them, by rank.
std::vector<std::string> reported(const std::string& err, int np) {
  const std::regex said(R"(zavare_run: rank (\d+) on \S+: cpus (\S+))");
  std::vector<std::string> got(static_cast<size_t>(np));
  for (const std::string& l : lines_in(err)) {
    std::smatch m;
    if (std::regex_match(l, m, said)) got.at(std::stoul(m[1])) = m[2];
  }
  return got;
}

// A topology that is not this machine's is used to compute and report
// the bindings; they are not applied, since its CPUs need not exist.
TEST(BindingJob, SyntheticTopologyShowsThePlacement) {
  RunSetup synthetic;
  synthetic.extra_env = {"HWLOC_SYNTHETIC=package:2 [numa] core:4 pu:2"};
  struct Case {
    std::vector<std::string> options;
    int np;
    std::vector<std::string> cpus;
  };
  const Case cases[] = {
      {{"--bind-to", "core"}, 4, {"0-1", "2-3", "4-5", "6-7"}},
      {{"--bind-to", "package"}, 2, {"0-7", "8-15"}},
      {{"--bind-to", "hwthread"}, 3, {"0", "1", "2"}},
      {{"--cpus-per-rank", "2"}, 3, {"0-3", "4-7", "8-11"}},
      {{"--bind-to", "numa"}, 2, {"0-7", "8-15"}},
      {{"--bind-to", "package", "--oversubscribe"}, 3, {"0-7", "8-15", "0-7"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-n", std::to_string(c.np), "--report-bindings"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"true"});
    SCOPED_TRACE(c.options[1]);
    LauncherRun run(args, synthetic);
    ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
    EXPECT_EQ(run.exit_code(), 0) << run.describe();
    EXPECT_EQ(reported(run.err(), c.np), c.cpus) << run.describe();
  }
  // NUMA nodes under L3 caches, each node 4 CPUs (hwloc-calc -i ... numa:1
  // is 4-7), shared by more ranks than there are nodes without
  // --oversubscribe, as mpirun shares them.
  RunSetup numa_in_l3;
  numa_in_l3.extra_env = {"HWLOC_SYNTHETIC=package:2 numa:2 l3:1 core:2 pu:2"};
  const Case shared[] = {
      {{"--bind-to", "numa"}, 6, {"0-3", "4-7", "8-11", "12-15", "0-3", "4-7"}},
      {{"--bind-to", "l3cache"}, 5, {"0-3", "4-7", "8-11", "12-15", "0-3"}},
      {{"--bind-to", "package"}, 3, {"0-7", "8-15", "0-7"}},
  };
  for (const Case& c : shared) {
    std::vector<std::string> args = {"-n", std::to_string(c.np), "--report-bindings"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"true"});
    SCOPED_TRACE("shared " + c.options[1]);
    LauncherRun run(args, numa_in_l3);
    ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
    EXPECT_EQ(run.exit_code(), 0) << run.describe();
    EXPECT_EQ(reported(run.err(), c.np), c.cpus) << run.describe();
  }
  LauncherRun too_many({"-n", "9", "--bind-to", "core", "true"}, synthetic);
  ASSERT_TRUE(too_many.finish(kJobMs)) << too_many.describe();
  EXPECT_EQ(too_many.exit_code(), 1) << too_many.describe();
  char host[256] = "";
  gethostname(host, sizeof host);
  EXPECT_EQ(too_many.err(), "zavare_run: rank 0 (host " + std::string(host) +
                                ") cannot be bound: --bind-to core: 9 ranks need 9 cores, but 8 "
                                "can be used here (--oversubscribe shares them)\n")
      << too_many.describe();
}

}  // namespace
}  // namespace zt
