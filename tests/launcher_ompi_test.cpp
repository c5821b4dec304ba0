// Unmodified Open MPI programs (Open MPI's library as the PMIx client),
// started by zavare_run on this host with no option: what they print, how
// the job ends, an mpi4py program, and MPICH's and Open MPI's programs side
// by side, each served by the default of offering both PMI-1 and PMIx.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher_run.hpp"
#include "mpi_programs.hpp"
#include "report_reader.hpp"
#include "text_file.hpp"

namespace zt {
namespace {

constexpr int kJobMs = 120000;

// -n N, Open MPI's transports, then the program and its arguments.
std::vector<std::string> job(int n, const std::vector<std::string>& program) {
  std::vector<std::string> args = {"-n", std::to_string(n)};
  const std::vector<std::string> x = openmpi_options();
  args.insert(args.end(), x.begin(), x.end());
  args.insert(args.end(), program.begin(), program.end());
  return args;
}

// The launcher's one line on standard error that begins with `prefix`.
std::string line_starting(const std::string& text, const std::string& prefix) {
  for (const std::string& line : lines_in(text)) {
    if (line.rfind(prefix, 0) == 0) return line;
  }
  return "";
}

class OpenMpiJob : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(mpi_programs_built(MpiFlavour::kOpenMpi)); }
};

TEST_F(OpenMpiJob, ProgramsPrintTheRightThingAndSucceed) {
  for (int n : {1, 4, 16}) {
    const int sum = n * (n - 1) / 2;
    const struct {
      std::string program;
      std::vector<std::string> lines;
    } cases[] = {
        {"hello", every_rank(n, "hello from rank ", " of " + std::to_string(n))},
        {"ring", {"ring of " + std::to_string(n) + ": token " + std::to_string(sum)}},
        {"allreduce", every_rank(n, "rank ", ": sum " + std::to_string(sum))},
    };
    for (const auto& c : cases) {
      LauncherRun run(job(n, {mpi_program(c.program, MpiFlavour::kOpenMpi)}));
      ASSERT_TRUE(run.finish(kJobMs)) << c.program << " " << n << "\n" << run.describe();
      EXPECT_EQ(run.exit_code(), 0) << c.program << " " << n << "\n" << run.describe();
      EXPECT_EQ(sorted_lines(run.out()), c.lines) << c.program << " " << n << "\n" << run.describe();
    }
  }
}

TEST_F(OpenMpiJob, AbortEndsTheJobWithItsCodeNamingTheRank) {
  // The aborting rank then waits to be ended, the others sit in a barrier.
  LauncherRun run(job(4, {mpi_program("abort", MpiFlavour::kOpenMpi), "1", "6"}));
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 6) << run.describe();
  EXPECT_EQ(count_lines_equal(run.err(), "zavare_run: rank 1 aborted the job with code 6"), 1) << run.describe();
}

TEST_F(OpenMpiJob, ARankLeavingBeforeFinalizeEndsTheJobNamingIt) {
  // The others wait in a barrier it never enters: only the launcher ends
  // them.
  LauncherRun run(job(3, {mpi_program("early_exit", MpiFlavour::kOpenMpi), "2", "3"}));
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 3) << run.describe();
  const std::string line = line_starting(run.err(), "zavare_run: rank 2 (host " + this_host() + ", pid ");
  EXPECT_NE(line.find(") exited with status 3 before finalizing"), std::string::npos) << run.describe();
}

TEST(OpenMpiPython, Mpi4pyRanksKnowTheirPlace) {
  ASSERT_TRUE(mpi4py_installed());
  LauncherRun run(job(4, {debian_python(), "-c", "from mpi4py import MPI; print(MPI.COMM_WORLD.rank)"}));
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
  EXPECT_EQ(sorted_lines(run.out()), every_rank(4, "")) << run.describe();
}

// Both flavours at once under the same options: serving one does not
// keep the other from starting, and two jobs' PMIx servers on one host do
// not meet.
TEST(MpiFlavours, MpichAndOpenMpiJobsRunSideBySide) {
  ASSERT_TRUE(mpi_programs_built(MpiFlavour::kMpich));
  ASSERT_TRUE(mpi_programs_built(MpiFlavour::kOpenMpi));
  constexpr int kRanks = 4;
  const std::string sum = std::to_string(kRanks * (kRanks - 1) / 2);
  const MpiFlavour flavours[] = {MpiFlavour::kMpich, MpiFlavour::kOpenMpi, MpiFlavour::kMpich,
                                 MpiFlavour::kOpenMpi};
  std::vector<std::unique_ptr<LauncherRun>> runs;
  for (MpiFlavour f : flavours) {
    RunSetup setup;
    setup.extra_env = one_host_mpi_env();
    runs.push_back(std::make_unique<LauncherRun>(job(kRanks, {mpi_program("allreduce", f)}), setup));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    LauncherRun& run = *runs[i];
    const char* name = flavours[i] == MpiFlavour::kMpich ? "MPICH" : "Open MPI";
    ASSERT_TRUE(run.finish(kJobMs)) << name << "\n" << run.describe();
    EXPECT_EQ(run.exit_code(), 0) << name << "\n" << run.describe();
    EXPECT_EQ(sorted_lines(run.out()), every_rank(kRanks, "rank ", ": sum " + sum)) << name << "\n"
                                                                                   << run.describe();
  }
}

}  // namespace
}  // namespace zt
