// MPI programs and the bench's PMI-1 client across hosts made of network
// namespaces, one agent per host: the PMI-1 fence spans the hosts, and
// MPICH's ranks reach each other across them.
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "job_dir.hpp"
#include "launcher_run.hpp"
#include "mpi_programs.hpp"
#include "hosts_param.hpp"

namespace zt {
namespace {

constexpr int kJobMs = 120000;
constexpr int kPerHost = 2;

class PmiAcrossHosts : public HostsParam {
 protected:
  // Two ranks go on each host, so the parameter 2 gives 4 ranks and 4 gives 8.
  int np() const { return GetParam() * kPerHost; }

  // The host options come before the program because zavare_run stops reading its own options at
  // the program's name; appended after it, they would reach the program as arguments.
  std::vector<std::string> job(const std::vector<std::string>& program) const {
    std::vector<std::string> args = {"-n", std::to_string(np())};
    const std::vector<std::string> spread = host_options(kPerHost);
    args.insert(args.end(), spread.begin(), spread.end());
    args.insert(args.end(), program.begin(), program.end());
    return args;
  }
};

TEST_P(PmiAcrossHosts, TheBenchClientGetsEveryHostsKeys) {
  LauncherRun run(job({bin("tests/pmi1_client_rank")}));
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
  EXPECT_EQ(run.err(), "");
}

TEST_P(PmiAcrossHosts, MpiProgramsTalkAcrossHosts) {
  ASSERT_TRUE(mpi_programs_built());
  const int n = np();
  // The ring's token equals the sum of the ranks 0 to n-1: 6 for the 4 ranks of two hosts, 28 for
  // the 8 of four.
  const struct {
    std::string program;
    std::vector<std::string> lines;
  } cases[] = {
      {"hello", every_rank(n, "hello from rank ", " of " + std::to_string(n))},
      {"ring", {"ring of " + std::to_string(n) + ": token " + std::to_string(n * (n - 1) / 2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    LauncherRun run(job({mpi_program(c.program)}));
    ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
    EXPECT_EQ(run.exit_code(), 0) << run.describe();
    // Ranks print in no fixed order, so the output is sorted before it is compared. Standard error
    // is not compared here, unlike in the client's test above.
    EXPECT_EQ(sorted_lines(run.out()), c.lines) << run.describe();
  }
}

INSTANTIATE_TEST_SUITE_P(Hosts, PmiAcrossHosts, ::testing::Values(2, 4), hosts_param_name);

}  // namespace
}  // namespace zt
