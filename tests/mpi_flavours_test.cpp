// Unmodified MPI programs of both flavours, started by zavare_run on this
// host with no option: MPICH's library as the PMI-1 client and Open MPI's
// as the PMIx client, each served by the default of offering both. What
// they print, how the job ends, an mpi4py program, and the two flavours
// side by side.
#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher_run.hpp"
#include "job_dir.hpp"
#include "mpi_programs.hpp"
#include "proc_stat.hpp"
#include "recorded_opens.hpp"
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

struct Flavour {
  MpiFlavour flavour;
  const char* name;
  // How the launcher says why a rank that left early had not finalized.
  const char* unfinalized;
};

const Flavour kFlavours[] = {
    {MpiFlavour::kMpich, "Mpich", "after the address exchange; its last PMI request: "},
    {MpiFlavour::kOpenMpi, "OpenMpi", "it called PMIx_Init and never PMIx_Finalize)"},
};

// Names the flavour where a failing case is printed.
void PrintTo(const Flavour& f, std::ostream* os) { *os << f.name; }

class MpiProgram : public ::testing::TestWithParam<Flavour> {
 protected:
  void SetUp() override { ASSERT_TRUE(mpi_programs_built(GetParam().flavour)); }
  std::string program(const std::string& name) const { return mpi_program(name, GetParam().flavour); }
};

TEST_P(MpiProgram, PrintsTheRightThingAndSucceeds) {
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
      LauncherRun run(job(n, {program(c.program)}), one_host_mpi_setup());
      ASSERT_TRUE(run.finish(kJobMs)) << c.program << " " << n << "\n" << run.describe();
      EXPECT_EQ(run.exit_code(), 0) << c.program << " " << n << "\n" << run.describe();
      EXPECT_EQ(sorted_lines(run.out()), c.lines) << c.program << " " << n << "\n" << run.describe();
    }
  }
}

TEST_P(MpiProgram, AbortEndsTheJobWithItsCodeNamingTheRank) {
  // The aborting rank then waits to be ended, the others sit in a barrier.
  LauncherRun run(job(4, {program("abort"), "1", "6"}), one_host_mpi_setup());
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 6) << run.describe();
  EXPECT_EQ(count_lines_equal(run.err(), "zavare_run: rank 1 aborted the job with code 6"), 1) << run.describe();
}

TEST_P(MpiProgram, ARankLeavingBeforeFinalizeEndsTheJobNamingIt) {
  // The others wait in a barrier it never enters: only the launcher ends
  // them.
  LauncherRun run(job(3, {program("early_exit"), "2", "3"}), one_host_mpi_setup());
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 3) << run.describe();
  const std::string line = line_starting(run.err(), "zavare_run: rank 2 (host " + this_host() + ", pid ");
  EXPECT_NE(line.find(std::string(") exited with status 3 before finalizing (") + GetParam().unfinalized),
            std::string::npos)
      << run.describe();
}

INSTANTIATE_TEST_SUITE_P(Flavours, MpiProgram, ::testing::ValuesIn(kFlavours),
                         [](const ::testing::TestParamInfo<Flavour>& info) { return info.param.name; });

// zavare_run's own host server reads the topology once and hands it to
// the ranks (the agents' do the same: OpenMpiAcrossHosts); bound ranks
// too, whose binding read the same topology first.
TEST(OpenMpiTopology, RanksTakeTheHostsTopologyFromTheServer) {
  ASSERT_TRUE(mpi_programs_built(MpiFlavour::kOpenMpi));
  ASSERT_TRUE(strace_installed());
  constexpr int kRanks = 4;
  const std::vector<std::string> bindings[] = {{}, {"--bind-to", "core", "--oversubscribe"}};
  for (const std::vector<std::string>& binding : bindings) {
    SCOPED_TRACE(binding.empty() ? "unbound" : "bound to cores");
    JobDir dir;
    std::vector<std::string> program = binding;
    const std::vector<std::string> recorded =
        recording_opens(dir.path(), {mpi_program("hello", MpiFlavour::kOpenMpi)});
    program.insert(program.end(), recorded.begin(), recorded.end());
    LauncherRun run(job(kRanks, program), one_host_mpi_setup());
    ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
    EXPECT_EQ(run.exit_code(), 0) << run.describe();
    EXPECT_EQ(sorted_lines(run.out()), every_rank(kRanks, "hello from rank ", " of " + std::to_string(kRanks)))
        << run.describe();
    for (int r = 0; r < kRanks; ++r) {
      const int opens = opens_under(dir.path(), r, "/sys/");
      EXPECT_GE(opens, 0) << "nothing recorded for rank " << r;
      EXPECT_LE(opens, kRankOwnSysOpens) << "rank " << r;
    }
  }
}

TEST(OpenMpiPython, Mpi4pyRanksKnowTheirPlace) {
  ASSERT_TRUE(mpi4py_installed());
  LauncherRun run(job(4, {debian_python(), "-c", "from mpi4py import MPI; print(MPI.COMM_WORLD.rank)"}));
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
  EXPECT_EQ(sorted_lines(run.out()), every_rank(4, "")) << run.describe();
}

// Names and ports through the PMIx server: publish, lookup and unpublish
// in the job's name service, accept and connect (whose address exchange
// waits in lookups of names read once), and join over a socket; with
// ranks between the two that take no part.
TEST(OpenMpiPorts, RanksPublishConnectAndJoin) {
  ASSERT_TRUE(mpi_programs_built(MpiFlavour::kOpenMpi));
  ASSERT_TRUE(mpi4py_installed());
  for (int n : {2, 3}) {
    for (const MpiProgramCase& c : openmpi_names_and_ports_cases(n)) {
      SCOPED_TRACE(c.program.back().substr(0, 40) + " with " + std::to_string(n) + " ranks");
      LauncherRun run(job(n, c.program), one_host_mpi_setup());
      ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
      EXPECT_EQ(run.exit_code(), 0) << run.describe();
      EXPECT_EQ(sorted_lines(run.out()), c.lines) << run.describe();
    }
  }
}

// A rank left waiting for a port that nobody accepts on (a lookup that
// waits for a name never published) does not keep the job from ending
// when another rank aborts.
TEST(OpenMpiPorts, ARankWaitingForAPortEndsWithTheJob) {
  ASSERT_TRUE(mpi_programs_built(MpiFlavour::kOpenMpi));
  LauncherRun run(job(2, {mpi_program("ports", MpiFlavour::kOpenMpi), "stranded"}), one_host_mpi_setup());
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 5) << run.describe();
  EXPECT_EQ(count_lines_equal(run.err(), "zavare_run: rank 0 aborted the job with code 5"), 1) << run.describe();
}

// Open MPI registers each rank's shared-memory segment for removal with
// the PMIx server (naming the rank itself, which the library carries out
// as the rank's connection ends): kept in a directory of the user's
// choice, they are gone after an abort, and after the ranks were killed
// and could remove nothing.
TEST(OpenMpiSharedMemory, SegmentsInADirectoryOfTheUsersChoiceAreGoneAfterAnAbortOrRanksKilled) {
  ASSERT_TRUE(mpi_programs_built(MpiFlavour::kOpenMpi));
  for (const bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "the ranks killed" : "MPI_Abort");
    JobDir dir;
    RunSetup setup = one_host_mpi_setup();
    setup.extra_env.push_back("OMPI_MCA_btl_vader_backing_directory=" + dir.path());
    LauncherRun run(job(2, {mpi_program(crash ? "hang" : "abort", MpiFlavour::kOpenMpi)}), setup);
    if (crash) {
      ASSERT_TRUE(run.wait_until([&] { return count_lines_with(run.out(), " ready") == 2; }, kJobMs))
          << run.describe();
      // Both at once: neither is left to remove what it made.
      std::vector<pid_t> ranks;
      for (const ProcStat& p : children_of(run.pid())) {
        if (p.comm == "hang") ranks.push_back(p.pid);
      }
      ASSERT_EQ(ranks.size(), 2u) << run.describe();
      for (const pid_t r : ranks) ASSERT_EQ(kill(r, SIGKILL), 0);
    }
    ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
    EXPECT_EQ(run.exit_code(), crash ? 137 : 5) << run.describe();
    std::string left;
    if (DIR* d = opendir(dir.path().c_str())) {
      while (const dirent* e = readdir(d)) left += std::string(e->d_name) + " ";
      closedir(d);
    }
    EXPECT_EQ(left.find("vader_segment."), std::string::npos) << left;
  }
}

// Open MPI's own error report and warnings reach the user, whether they
// end the job or it runs on, and the ranks still start as one job.
TEST(OpenMpiMessages, ReachTheUserWhetherOrNotTheJobEnds) {
  ASSERT_TRUE(mpi_programs_built(MpiFlavour::kOpenMpi));
  {
    LauncherRun run(job(3, {mpi_program("bad_rank", MpiFlavour::kOpenMpi)}), one_host_mpi_setup());
    ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
    EXPECT_EQ(run.exit_code(), 6) << run.describe();
    for (const char* words : kOpenMpiBadRankWords) {
      EXPECT_NE(run.err().find(words), std::string::npos) << words << "\n" << run.describe();
    }
    EXPECT_EQ(count_lines_equal(run.err(), "zavare_run: rank 2 aborted the job with code 6"), 1) << run.describe();
  }
  {
    std::vector<std::string> args = {"-n", "3"};
    const std::vector<std::string> x = openmpi_options_with_a_missing_interface();
    args.insert(args.end(), x.begin(), x.end());
    args.push_back(mpi_program("hello", MpiFlavour::kOpenMpi));
    LauncherRun run(args, one_host_mpi_setup());
    ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
    EXPECT_EQ(run.exit_code(), 0) << run.describe();
    EXPECT_EQ(sorted_lines(run.out()), every_rank(3, "hello from rank ", " of 3")) << run.describe();
    EXPECT_EQ(count_lines_equal(run.err(), kOpenMpiMissingInterfaceWarning), 3) << run.describe();
  }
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
    runs.push_back(std::make_unique<LauncherRun>(job(kRanks, {mpi_program("allreduce", f)}), one_host_mpi_setup()));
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
