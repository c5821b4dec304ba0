// The PMIx server's names and connects as a plain PMIx client meets them
// (tests/pmix_names_rank.c): values of many types round-trip through the
// job's name service, a lookup made before the publish waits for it, and
// each refusal is the PMIx error a client expects; connects of the whole
// job and of two ranks alone complete. Open MPI's own use of
// the same calls is in mpi_flavours_test.cpp and job_across_hosts_test.cpp.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher_run.hpp"
#include "pmix_names_lines.hpp"
#include "text_file.hpp"

namespace zt {
namespace {

constexpr int kJobMs = 60000;

TEST(PmixNames, ValuesOfEveryTypeRoundTripAndRefusalsAreTheRightErrors) {
  for (int n : {2, 3}) {
    SCOPED_TRACE(std::to_string(n) + " ranks");
    LauncherRun run({"--mpi", "pmix", "-n", std::to_string(n), pmix_names_rank()});
    ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
    EXPECT_EQ(run.exit_code(), 0) << run.describe();
    EXPECT_EQ(sorted_lines(run.out()), pmix_names_lines(n)) << run.describe();
  }
}

// A participant that leaves instead of connecting ends the job, as a rank
// that leaves before finalizing does: the others are not left waiting.
TEST(PmixNames, AParticipantThatLeavesEndsTheJobInsteadOfAConnectThatWaits) {
  LauncherRun run({"--mpi", "pmix", "-n", "3", pmix_names_rank(), "dies"});
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 3) << run.describe();
  EXPECT_NE(run.err().find("zavare_run: rank 2 (host "), std::string::npos) << run.describe();
  EXPECT_NE(run.err().find(") exited with status 3 before finalizing (it called PMIx_Init and never PMIx_Finalize)"),
            std::string::npos)
      << run.describe();
}

}  // namespace
}  // namespace zt
