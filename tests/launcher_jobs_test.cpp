// Whole jobs that succeed: the ring example, the launch test driver under
// --linger, and rank_program jobs that check what every rank receives.
#include <signal.h>
#include <unistd.h>

#include <ostream>
#include <sstream>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "job_dir.hpp"
#include "launcher_run.hpp"
#include "report_reader.hpp"

namespace zt {
namespace {

// Runs the launcher on whole jobs and checks what is left behind: its exit code, the ranks'
// output, the JSON report, the records the ranks write and any processes still alive. Each test
// starts a LauncherRun and asserts that finish() succeeded within the shared time limit before it
// reads anything, because the output and the report are complete only once the launcher has ended.
// Jobs running rank_program hand it the JobDir path, and the test then reads per-rank records back
// from the same directory. Process lists come either from the report or from that directory, and
// are checked for survivors after the launcher has returned.
constexpr int kJobMs = 60000;

class RingJob : public ::testing::TestWithParam<int> {};

TEST_P(RingJob, EveryRankPassesTheTokenAndNothingIsLeft) {
  const int np = GetParam();
  JobDir dir;
  const std::string report = dir.file("report.json");
  LauncherRun run({"--report", report, "-n", std::to_string(np), bin("examples/ring")});
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
  expect_ranks_said(run.out(), np, [np](int r) {
    return "ring: rank " + std::to_string(r) + " of " + std::to_string(np) + " passed the token";
  }, run.describe());
  // The size of 64 matters here: on a terminal that many ranks would bring up the progress line,
  // so an empty standard error shows that the terminal test, not the rank count, kept it quiet.
  EXPECT_EQ(run.err(), "") << "no progress line when standard error is not a terminal";
  const auto doc = read_report(report);
  const auto procs = report_processes(doc, run);
  // One process per rank must be listed first; with an empty list the survivor check below would
  // pass without testing anything.
  EXPECT_EQ(procs.size(), static_cast<size_t>(np));
  EXPECT_TRUE(still_running(procs).empty()) << describe(still_running(procs));
}

INSTANTIATE_TEST_SUITE_P(Sizes, RingJob, ::testing::Values(1, 4, 64));

// On a terminal, a job of 64 ranks or more shows one line that updates in
// place, and clears it when the job ends; a smaller job shows none.
class ProgressLine : public ::testing::TestWithParam<int> {};

TEST_P(ProgressLine, ShowsOnATerminalFor64RanksOrMore) {
  const int np = GetParam();
  JobDir dir;
  RunSetup setup;
  setup.stderr_terminal = true;
  LauncherRun run({"-n", std::to_string(np), rank_program(), dir.path(), "ok"}, setup);
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
  // Carriage return followed by the ANSI sequence that erases to the end of the line, so each
  // redraw starts by wiping the previous text.
  const std::string clear = "\r\033[K";
  if (np < 64) {
    EXPECT_EQ(run.err(), "");
    return;
  }
  const std::string shown =
      clear + "zavare_run: " + std::to_string(np) + " ranks on 1 host (local): ";
  // rfind with position 0 can match only at the start, so this is a prefix test: the very first
  // bytes written must be the clear sequence and the opening of the status text.
  EXPECT_EQ(run.err().rfind(shown, 0), 0u) << run.describe();
  EXPECT_EQ(run.err().find('\n'), std::string::npos) << "the line must update in place";
  // The last clear sequence must also be the last thing written. Any status text after it would
  // make last + clear.size() smaller than the full length.
  const size_t last = run.err().rfind(clear);
  EXPECT_EQ(last + clear.size(), run.err().size()) << "the line must be cleared at the end";
  EXPECT_NE(run.err().rfind(shown), last) << "cleared, not shown again";
}

// 63 and 64 sit on either side of the limit, so an off-by-one in the launcher's comparison fails
// one of the two cases.
INSTANTIATE_TEST_SUITE_P(Sizes, ProgressLine, ::testing::Values(63, 64));

TEST(LingerJob, DriverRunsUntilTheLingerEndsAndCountsAsSuccess) {
  JobDir dir;
  const std::string report = dir.file("report.json");
  LauncherRun run({"-n", "4", "--linger", "1", "--report", report, bin("process/zavare_test")});
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
  // The linger period is one second; the bound of 0.9 leaves a little room for differences in how
  // the two sides measure time.
  EXPECT_GE(run.seconds(), 0.9) << "the job ended before its linger period";
  const auto doc = read_report(report);
  ASSERT_TRUE(doc.is_object());
  const std::string host = this_host();
  // No --id is given, so the launcher picks the id. It is read from the report to build the exact
  // line each rank should have printed.
  const std::string id = std::to_string(doc["id"].get<int>());
  expect_ranks_said(run.err(), 4, [&](int r) {
    const std::string rank = std::to_string(r);
    return host + " Rank=" + rank + "\tNP=4\tID=" + id + "\tSMP_ID=" + rank + "\tSMP_PROCESS=4";
  }, run.describe());
  expect_ranks_said(run.err(), 4, [&](int r) {
    return host + " Rank " + std::to_string(r) + ": Exchange completed, going to sleep";
  }, run.describe());
  EXPECT_EQ(doc["outcome"], "success");
  // The ranks are still asleep when the linger period ends, so each is ended by SIGTERM without
  // finalizing. The outcome is nevertheless success, which is what separates a linger from a job
  // that failed.
  for (const auto& r : doc["ranks"]) {
    EXPECT_EQ(r["signal"], SIGTERM) << r.dump();
    EXPECT_EQ(r["finalized"], false) << r.dump();
  }
  const auto procs = report_processes(doc, run);
  EXPECT_TRUE(still_running(procs).empty()) << describe(still_running(procs));
}

TEST(RankEnvironment, LaunchVariablesAreSetAndForeignSwitchesCleared) {
  JobDir dir;
  // Switches in the launcher's own environment must not leak into the job:
  // the ranks' table size would no longer agree with the launcher's.
  RunSetup setup;
  setup.cwd = dir.path();
  // Every value here differs from what the job should set, for example rank 7 in a job of three,
  // so a variable inherited instead of overwritten shows up as a mismatch.
  setup.extra_env = {"USE_TOTALVIEW=1", "DOZIDU_AGGR_ENABLE=1", "ZAVARE_RANK=7", "OMPI_COMM_WORLD_RANK=9",
                     "MPI_LOCALNRANKS=12"};
  LauncherRun run({"-n", "3", "--id", "-4242", "--rank-timeout", "7", rank_program(), dir.path(), "ok"},
                  setup);
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  ASSERT_EQ(run.exit_code(), 0) << run.describe();
  // Rank 0's port becomes the reference for the others. The check after the loop is needed because
  // three empty values would also agree with each other.
  std::string port;
  for (int r = 0; r < 3; ++r) {
    SCOPED_TRACE("rank " + std::to_string(r));
    Record rec = dir.record("rank." + std::to_string(r));
    EXPECT_EQ(rec["ZAVARE_HOST"], "127.0.0.1");
    EXPECT_EQ(rec["ZAVARE_NPROCS"], "3");
    EXPECT_EQ(rec["ZAVARE_RANK"], std::to_string(r));
    EXPECT_EQ(rec["ZAVARE_ID"], "-4242");
    EXPECT_EQ(rec["ZAVARE_TIMEOUT"], "7");
    EXPECT_EQ(rec["SMP_ID"], std::to_string(r));
    EXPECT_EQ(rec["SMP_PROCESS"], "3");
    // What wrapper scripts of mpirun's and Hydra's users read.
    EXPECT_EQ(rec["OMPI_COMM_WORLD_RANK"], std::to_string(r));
    EXPECT_EQ(rec["OMPI_COMM_WORLD_SIZE"], "3");
    EXPECT_EQ(rec["OMPI_COMM_WORLD_LOCAL_RANK"], std::to_string(r));
    EXPECT_EQ(rec["OMPI_COMM_WORLD_LOCAL_SIZE"], "3");
    // All ranks share one host, so local rank and node rank equal the global rank, and the local
    // size equals the job size.
    EXPECT_EQ(rec["OMPI_COMM_WORLD_NODE_RANK"], std::to_string(r));
    EXPECT_EQ(rec["MPI_LOCALRANKID"], std::to_string(r));
    EXPECT_EQ(rec["MPI_LOCALNRANKS"], "3");
    EXPECT_EQ(rec.count("USE_TOTALVIEW"), 0u);
    EXPECT_EQ(rec.count("DOZIDU_AGGR_ENABLE"), 0u);
    EXPECT_EQ(rec["cwd"], dir.path());
    if (r == 0) port = rec["ZAVARE_PORT"];
    EXPECT_EQ(rec["ZAVARE_PORT"], port);
  }
  EXPECT_NE(port, "");
  EXPECT_TRUE(still_running(dir.processes()).empty()) << describe(still_running(dir.processes()));
}

// mpirun's -mca NAME VALUE reaches every rank as OMPI_MCA_NAME, and a
// later -x of the same name wins as a later -x would.
TEST(RankEnvironment, McaParametersReachEveryRankAsOmpiVariables) {
  // The dollar signs are expanded by each rank's own shell, not before launch. pml is given twice,
  // ob1 and then ucx, and the later one must win. Both ranks print the same line, so their order
  // does not matter.
  LauncherRun run({"-n", "2", "-mca", "btl", "self,tcp", "--mca", "pml", "ob1", "--mca", "pml",
                   "ucx", "sh", "-c", "echo \"$OMPI_MCA_btl $OMPI_MCA_pml\""});
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
  EXPECT_EQ(run.out(), "self,tcp ucx\nself,tcp ucx\n") << run.describe();
}

// One combination of launcher options, with the effect each rank should see in its environment.
struct Switches {
  std::vector<std::string> args;
  bool totalview;
  bool aggregation;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the same namespace as Switches.
void PrintTo(const Switches& sw, std::ostream* os) {
  for (const std::string& a : sw.args) *os << a << " ";
}

class SwitchedJob : public ::testing::TestWithParam<Switches> {};

// rank_program checks every slot of the table, the process-id table and
// the host names against what the switches promise.
TEST_P(SwitchedJob, TablesMatchTheSwitches) {
  const Switches& sw = GetParam();
  JobDir dir;
  std::vector<std::string> args{"-n", "5"};
  args.insert(args.end(), sw.args.begin(), sw.args.end());
  // The program goes in after the switches, since words that follow it are its own arguments: -n 5
  // --aggregation, then rank_program, the directory and ok.
  args.insert(args.end(), {rank_program(), dir.path(), "ok"});
  LauncherRun run(args);
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
  expect_ranks_said(run.out(), 5, [](int r) { return "rank " + std::to_string(r) + " of 5 ok"; }, run.describe());
  std::string id;
  for (int r = 0; r < 5; ++r) {
    Record rec = dir.record("rank." + std::to_string(r));
    EXPECT_EQ(rec.count("USE_TOTALVIEW"), sw.totalview ? 1u : 0u);
    EXPECT_EQ(rec.count("DOZIDU_AGGR_ENABLE") ? rec["DOZIDU_AGGR_ENABLE"] : "", sw.aggregation ? "1" : "");
    if (r == 0) id = rec["ZAVARE_ID"];
    EXPECT_EQ(rec["ZAVARE_ID"], id) << "every rank has the job's id";
  }
  EXPECT_NE(id, "0");
  EXPECT_NE(id, "");
}

INSTANTIATE_TEST_SUITE_P(
    All, SwitchedJob,
    ::testing::Values(Switches{{}, false, false}, Switches{{"--debugger-tables"}, true, false},
                      Switches{{"--aggregation"}, false, true},
                      Switches{{"--debugger-tables", "--aggregation"}, true, true}),
    [](const auto& info) {
      // GoogleTest needs a unique, non-empty suffix for each case. Both switches give
      // debugger_tables_aggregation, neither gives plain. Every return must be a std::string, or
      // the lambda's return type cannot be deduced.
      const Switches& sw = info.param;
      if (!sw.totalview && !sw.aggregation) return std::string("plain");
      std::string name = sw.totalview ? "debugger_tables" : "";
      if (sw.totalview && sw.aggregation) name += "_";
      return name + (sw.aggregation ? "aggregation" : "");
    });

TEST(Report, DescribesASuccessfulJob) {
  JobDir dir;
  const std::string report = dir.file("report.json");
  // The last argument contains a space and must come back in the report's command as a single
  // element, not two.
  LauncherRun run({"-n", "3", "--id", "99", "--report", report, rank_program(), dir.path(), "ok", "x y"});
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  ASSERT_EQ(run.exit_code(), 0) << run.describe();
  const auto doc = read_report(report);
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc["np"], 3);
  EXPECT_EQ(doc["id"], 99);
  EXPECT_EQ(doc["command"], nlohmann::json({rank_program(), dir.path(), "ok", "x y"}));
  EXPECT_EQ(doc["hosts"], nlohmann::json({this_host()}));
  EXPECT_EQ(doc["exit_status"], 0);
  EXPECT_EQ(doc["outcome"], "success");
  ASSERT_EQ(doc["ranks"].size(), 3u);
  for (int r = 0; r < 3; ++r) {
    const auto& rr = doc["ranks"][r];
    SCOPED_TRACE(rr.dump());
    EXPECT_EQ(rr["rank"], r);
    EXPECT_EQ(rr["host"], this_host());
    // The launcher's idea of the pid is compared with the one the rank itself recorded.
    EXPECT_EQ(std::to_string(rr["pid"].get<long>()), dir.record("rank." + std::to_string(r))["pid"]);
    EXPECT_EQ(rr["exit_code"], 0);
    EXPECT_TRUE(rr["signal"].is_null());
    EXPECT_EQ(rr["finalized"], true);
  }
  const auto& t = doc["times"];
  // Each time is checked to be a number first, because get<double>() throws on a null or missing
  // value.
  for (const char* key : {"spawn_done", "all_hellos_in", "tables_sent", "last_finalize", "job_end"}) {
    ASSERT_TRUE(t[key].is_number()) << key << " in " << t.dump();
  }
  EXPECT_LE(0.0, t["spawn_done"].get<double>());
  EXPECT_LE(t["spawn_done"].get<double>(), t["all_hellos_in"].get<double>());
  EXPECT_LE(t["all_hellos_in"].get<double>(), t["tables_sent"].get<double>());
  EXPECT_LE(t["tables_sent"].get<double>(), t["last_finalize"].get<double>());
  EXPECT_LE(t["last_finalize"].get<double>(), t["job_end"].get<double>());
  // The report's own clock may not run past the duration measured from outside, give or take a
  // hundredth of a second.
  EXPECT_LE(t["job_end"].get<double>(), run.seconds() + 0.01);
}

// The peer check accepts a connection made by a process the rank started:
// launch wrappers must keep working.
TEST(PeerCheck, ChildOfTheRankMaySpeakForIt) {
  JobDir dir;
  LauncherRun run({"-n", "2", rank_program(), dir.path(), "fork-child"});
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
  EXPECT_EQ(dir.count("child", 2), 2);
  expect_ranks_said(run.out(), 2, [](int r) { return "rank " + std::to_string(r) + " of 2 ok"; }, run.describe());
  EXPECT_EQ(run.err().find("rejected"), std::string::npos) << run.err();
  EXPECT_TRUE(still_running(dir.processes()).empty()) << describe(still_running(dir.processes()));
}

// Each rank leads a session of its own, as under other launchers: where the
// kernel shares the CPU out by session, ranks in the launcher's session get
// one share between them all and start up several times slower on a busy
// machine.
TEST(RankProcess, LeadsASessionOfItsOwn) {
  // The shell splits its own /proc stat line into words: 1 is the pid, 5 the process group, 6 the
  // session and 7 the terminal. A good rank prints something like 812 812 812 0. $$ still names
  // the shell inside the substitution, so cat's own entry is not read.
  LauncherRun run({"-n", "2", "--rank-timeout", "30", "/bin/sh", "-c",
                   "set -- $(cat /proc/$$/stat); echo \"$1 $5 $6 $7\""});
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  ASSERT_EQ(run.exit_code(), 0) << run.describe();
  std::istringstream lines(run.out());
  int ranks = 0;
  for (std::string pid, group, session, tty; lines >> pid >> group >> session >> tty; ++ranks) {
    EXPECT_EQ(group, pid) << run.describe();
    EXPECT_EQ(session, pid) << run.describe();
    EXPECT_EQ(tty, "0") << "no controlling terminal\n" << run.describe();
  }
  // Without this count, empty output would skip the loop and pass.
  EXPECT_EQ(ranks, 2) << run.describe();
}

// A rank's own child that outlives it (and ignores SIGTERM) is still part
// of the job: it must not survive the launcher.
TEST(Leftovers, ChildLeftByARankIsGoneWhenTheLauncherReturns) {
  JobDir dir;
  LauncherRun run({"-n", "2", rank_program(), dir.path(), "leave-child"});
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
  EXPECT_EQ(dir.count("child", 2), 2);
  const auto procs = dir.processes();
  // Two ranks and one child from each make four; a smaller list would mean that a child was never
  // recorded and so never checked.
  EXPECT_EQ(procs.size(), 4u);
  EXPECT_TRUE(still_running(procs).empty()) << describe(still_running(procs));
}

}  // namespace
}  // namespace zt
