// MPMD jobs, "-n 2 a : -n 6 b", on this host and across hosts made of
// network namespaces (one agent each): ranks are numbered across the parts
// in order, each part runs its own program with its own variables and
// directory, and each rank learns its part -- from MPI (MPICH asks PMI-1
// get_appnum) or, without any client, from ZAVARE_APPNUM.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher_run.hpp"
#include "mpi_programs.hpp"
#include "hosts_param.hpp"
#include "text_file.hpp"

namespace zt {
namespace {

constexpr int kJobMs = 120000;
constexpr int kPerHost = 2;

class MpmdJob : public HostsParam {
 protected:
  int np() const { return GetParam() == 0 ? 4 : GetParam() * kPerHost; }

  // The job's options and then its parts, each {ranks, words...}.
  std::vector<std::string> job(const std::vector<std::string>& options,
                               const std::vector<std::vector<std::string>>& parts) const {
    std::vector<std::string> args = host_options(kPerHost);
    args.insert(args.end(), options.begin(), options.end());
    for (size_t k = 0; k < parts.size(); ++k) {
      if (k > 0) args.push_back(":");
      args.insert(args.end(), {"-n", parts[k][0]});
      args.insert(args.end(), parts[k].begin() + 1, parts[k].end());
    }
    return args;
  }

  RunSetup setup() const { return hosts_ == nullptr ? one_host_mpi_setup() : RunSetup{}; }
};

std::vector<std::string> sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Part sizes of n ranks in `parts` parts: one rank each but the last.
std::vector<int> sizes(int n, int parts) {
  std::vector<int> out(static_cast<size_t>(parts - 1), 1);
  out.push_back(n - (parts - 1));
  return out;
}

TEST_P(MpmdJob, MpiRanksLearnTheirPartFromGetAppnum) {
  ASSERT_TRUE(mpi_programs_built());
  for (int parts : {2, 3}) {
    SCOPED_TRACE(std::to_string(parts) + " parts");
    std::vector<std::vector<std::string>> spec;
    std::vector<std::string> want;
    int rank = 0;
    const std::vector<int> n = sizes(np(), parts);
    for (int k = 0; k < parts; ++k) {
      const std::string word = "part" + std::to_string(k);
      spec.push_back({std::to_string(n[k]), mpi_program("appnum"), word});
      for (int i = 0; i < n[k]; ++i, ++rank) {
        want.push_back("rank " + std::to_string(rank) + " of " + std::to_string(np()) + ": app " +
                       std::to_string(k) + " " + word);
      }
    }
    LauncherRun run(job({}, spec), setup());
    ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
    EXPECT_EQ(run.exit_code(), 0) << run.describe();
    EXPECT_EQ(sorted_lines(run.out()), sorted(want)) << run.describe();
  }
}

// Programs that use no client: the job's -x and --wdir reach every part,
// a part's own -x overrides and its --wdir replaces.
TEST_P(MpmdJob, EachPartHasItsOwnVariablesAndDirectory) {
  const std::string show = "echo rank $ZAVARE_RANK app $ZAVARE_APPNUM: $V $W in $(pwd)";
  const int n = np();
  LauncherRun run(job({"-x", "V=job", "-x", "W=job", "--wdir", "/"},
                      {{"1", "sh", "-c", show},
                       {std::to_string(n - 1), "-x", "V=own", "--wdir", "/tmp", "sh", "-c", show}}),
                  setup());
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
  std::vector<std::string> want = {"rank 0 app 0: job job in /"};
  for (int r = 1; r < n; ++r) want.push_back("rank " + std::to_string(r) + " app 1: own job in /tmp");
  EXPECT_EQ(sorted_lines(run.out()), sorted(want)) << run.describe();
}

INSTANTIATE_TEST_SUITE_P(Hosts, MpmdJob, ::testing::Values(0, 2, 3), hosts_param_name);

}  // namespace
}  // namespace zt
