// Unmodified MPI programs of both flavours, started by zavare_run on this
// host with no option: MPICH's library as the PMI-1 client and Open MPI's
// as the PMIx client, each served by the default of offering both. What
// they print, how the job ends, an mpi4py program, and the two flavours
// side by side.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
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

// The same, with Open MPI's TCP kept to loopback: between a spawn and its
// parent it is their transport, and the network bridges that tests
// beside this one make and take down again must never be among its
// choices.
std::vector<std::string> loopback_job(int n, const std::vector<std::string>& program) {
  std::vector<std::string> args = {"-n", std::to_string(n)};
  const std::vector<std::string> x = openmpi_options("127.0.0.0/8");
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

// Spawned processes start on this host, talk to their parents across the
// intercommunicator, and the job goes on and ends when they are done; the
// universe is this host's CPUs (no host list), or the ranks when more.
TEST(OpenMpiSpawn, SpawnedProcessesTalkToTheirParentsAndTheJobEndsWithThem) {
  ASSERT_TRUE(mpi_programs_built(MpiFlavour::kOpenMpi));
  ASSERT_TRUE(mpi4py_installed());
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  for (int n : {1, 2}) {
    for (const MpiProgramCase& c : openmpi_spawn_cases(n)) {
      SCOPED_TRACE(c.program.back().substr(0, 40) + " with " + std::to_string(n) + " ranks");
      LauncherRun run(loopback_job(n, c.program), one_host_mpi_setup());
      ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
      EXPECT_EQ(run.exit_code(), 0) << run.describe();
      const std::vector<std::string> lines = sorted_lines(run.out());
      EXPECT_EQ(without_universe(lines), c.lines) << run.describe();
      if (c.program.size() > 1 && c.program[1] == "spawn") {
        EXPECT_NE(std::find(lines.begin(), lines.end(), universe_line(static_cast<int>(std::max<long>(cpus, n)))),
                  lines.end())
            << run.describe();
      }
    }
  }
  // Tagged, a spawned process's lines name its spawn and its rank there;
  // the report lists the spawn with its processes.
  const std::string dir = make_temp_dir("zt-spawn-report");
  const std::string report = dir + "/report.json";
  std::vector<std::string> tagged = {"--tag-output", "--report", report};
  const std::vector<std::string> rest = loopback_job(1, {mpi_program("spawn", MpiFlavour::kOpenMpi), "spawn", "2"});
  tagged.insert(tagged.end(), rest.begin(), rest.end());
  LauncherRun run(tagged, one_host_mpi_setup());
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
  for (const char* line : {"1.0: child 0 of 2 app 0 got 1\n", "1.1: child 1 of 2 app 0 got 2\n",
                           "0: parent got 20 from child 1\n"}) {
    EXPECT_NE(run.out().find(line), std::string::npos) << line << run.describe();
  }
  const std::string json = read_text(report);
  std::filesystem::remove_all(dir);
  EXPECT_NE(json.find("\"spawns\": [\n    {\"spawn\": 1, \"namespace\": \"zavare_"), std::string::npos) << json;
  EXPECT_NE(json.find(".spawn1\", \"parent\": 0,"), std::string::npos) << json;
  EXPECT_NE(json.find("{\"rank\": 1, \"host\": "), std::string::npos) << json;
}

// The standard info keys of a spawn are honoured (wdir, host, env); any
// other is refused by name, and the call fails rather than hangs.
TEST(OpenMpiSpawn, InfoKeysAreHonouredOrRefusedByName) {
  ASSERT_TRUE(mpi4py_installed());
  const char* const program =
      "import sys, os\n"
      "from mpi4py import MPI\n"
      "if sys.argv[1] == 'child':\n"
      "    p = MPI.Comm.Get_parent()\n"
      "    p.send('%s %s' % (os.getcwd(), os.environ.get('ZT_SPAWN_VAR')), dest=0)\n"
      "    p.Disconnect()\n"
      "else:\n"
      "    info = MPI.Info.Create()\n"
      "    k, v = sys.argv[2].split('=', 1)\n"
      "    info.Set(k, v)\n"
      "    try:\n"
      "        c = MPI.COMM_SELF.Spawn(sys.executable, args=['-c', sys.argv[1], 'child'], maxprocs=1, info=info)\n"
      "        print(c.recv(source=0))\n"
      "        c.Disconnect()\n"
      "    except MPI.Exception as e:\n"
      "        print('spawn failed:', e.Get_error_string())\n";
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  const struct {
    std::string key;
    std::string out;
    std::string err;
  } cases[] = {
      {"wdir=/usr", "/usr None\n", ""},
      {std::string("host=") + host, std::string(here) + " None\n", ""},
      {"env=ZT_SPAWN_VAR=set", std::string(here) + " set\n", ""},
      {"host=zt-nowhere", "spawn failed: MPI_ERR_SPAWN: could not spawn processes\n",
       "zavare_run: a spawn from rank 0 failed: the host 'zt-nowhere' is not one of the job's hosts\n"},
      {"ompi_preload_binary=true", "spawn failed: MPI_ERR_SPAWN: could not spawn processes\n",
       "zavare_run: a spawn was refused: the spawn option 'pmix.preloadbin' is not served\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // The program is its own first argument, for the child's command line.
    LauncherRun run(loopback_job(1, {debian_python(), "-c", program, program, c.key}), one_host_mpi_setup());
    ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
    EXPECT_EQ(run.out(), c.out) << run.describe();
    EXPECT_NE(run.err().find(c.err), std::string::npos) << run.describe();
  }
}

// A spawned process that crashes ends the job as a rank would, named by
// its spawn; a spawn of a program that does not exist fails the asking
// rank's call naming the program, and a job whose other ranks wait in the
// call ends rather than hangs.
TEST(OpenMpiSpawn, ACrashOrAProgramThatCannotRunEndsTheJobNamingIt) {
  ASSERT_TRUE(mpi_programs_built(MpiFlavour::kOpenMpi));
  const std::string spawn = mpi_program("spawn", MpiFlavour::kOpenMpi);
  {
    LauncherRun run(loopback_job(1, {spawn, "crash", "2"}), one_host_mpi_setup());
    ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
    EXPECT_EQ(run.exit_code(), 139) << run.describe();
    EXPECT_NE(run.err().find(" of spawn 1 (host "), std::string::npos) << run.describe();
    EXPECT_NE(run.err().find("was killed by signal 11 (Segmentation fault)"), std::string::npos) << run.describe();
  }
  const std::string cannot = "zavare_run: spawn 1 failed: cannot run '/nonexistent/zt-program': No such file or directory";
  for (int n : {1, 2}) {
    LauncherRun run(loopback_job(n, {spawn, "missing", "2"}), one_host_mpi_setup());
    ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
    EXPECT_NE(run.err().find(cannot), std::string::npos) << run.describe();
    EXPECT_NE(run.out().find("rank 0: spawn failed: MPI_ERR_SPAWN"), std::string::npos) << run.describe();
    if (n == 1) {
      // Alone, the rank learns of it and ends as it chose.
      EXPECT_EQ(run.exit_code(), 3) << run.describe();
    } else {
      EXPECT_EQ(run.exit_code(), 1) << run.describe();
      EXPECT_NE(run.err().find("zavare_run: a spawn failed; ending the job"), std::string::npos) << run.describe();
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
