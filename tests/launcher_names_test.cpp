// The job's name service as MPICH's programs use it, on this host and
// across namespace hosts through the agents: a name one rank publishes is
// found by a rank on another host, refused twice, and gone once its
// publisher takes it back.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hosts_param.hpp"
#include "launcher_run.hpp"
#include "mpi_programs.hpp"
#include "text_file.hpp"

namespace zt {
namespace {

constexpr int kJobMs = 120000;
constexpr int kPerHost = 2;

class NamesJob : public HostsParam {};

TEST_P(NamesJob, APublishedNameIsFoundAcrossTheJobUntilUnpublished) {
  ASSERT_TRUE(mpi_programs_built());
  // Across hosts, rank 0 publishes on the first and the last rank looks
  // up on the last.
  const int n = GetParam() == 0 ? 2 : GetParam() * kPerHost;
  std::vector<std::string> args = {"-n", std::to_string(n)};
  const std::vector<std::string> spread = host_options(kPerHost);
  args.insert(args.end(), spread.begin(), spread.end());
  args.push_back(mpi_program("names"));
  LauncherRun run(args, GetParam() == 0 ? one_host_mpi_setup() : RunSetup{});
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
  const std::string last = "rank " + std::to_string(n - 1);
  const std::string port = "zavare-port-" + std::to_string(n);
  EXPECT_EQ(sorted_lines(run.out()),
            sorted_lines("rank 0: published zavare-names-test as " + port + "\n" +
                         "rank 0: second publish failed: MPI_ERR_NAME\n" + last +
                         ": looked up zavare-names-test: " + port + "\n" +
                         "rank 0: unpublished zavare-names-test\n" + last +
                         ": lookup after unpublish failed: MPI_ERR_NAME\n"))
      << run.describe();
}

INSTANTIATE_TEST_SUITE_P(Hosts, NamesJob, ::testing::Values(0, 2), hosts_param_name);

}  // namespace
}  // namespace zt
