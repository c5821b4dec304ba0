// Jobs that end badly: an abort, a rank that dies early or mid-job, a
// signal to the launcher, the launcher killed outright, the walltime, a
// silent rank. Each must end the whole job, say why, and leave nothing.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "job_dir.hpp"
#include "launcher_run.hpp"
#include "report_reader.hpp"

namespace zt {
namespace {

constexpr int kJobMs = 60000;

// "rank R (host H, pid P)" as the launcher names a local rank.
std::string label(const JobDir& dir, int rank) {
  return "rank " + std::to_string(rank) + " (host " + this_host() + ", pid " +
         dir.record("rank." + std::to_string(rank))["pid"] + ")";
}

// When zavare_run has returned, every process of the job is gone already.
void expect_nothing_left(const JobDir& dir) {
  const auto procs = dir.processes();
  EXPECT_FALSE(procs.empty());
  const auto left = still_running(procs);
  EXPECT_TRUE(left.empty()) << "left behind: " << describe(left);
}

bool wait_files(LauncherRun& run, const JobDir& dir, const std::string& prefix, int n) {
  return run.wait_until([&] { return dir.count(prefix, n) == n; }, kJobMs);
}

struct AbortCase {
  int rank;
  int code;
  int status;
};

void PrintTo(const AbortCase& c, std::ostream* os) { *os << "rank " << c.rank << " code " << c.code; }

class AbortJob : public ::testing::TestWithParam<AbortCase> {};

TEST_P(AbortJob, CodeBecomesTheExitStatus) {
  const AbortCase& c = GetParam();
  JobDir dir;
  LauncherRun run({"-n", "3", rank_program(), dir.path(), "abort", std::to_string(c.rank),
                   std::to_string(c.code)});
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), c.status) << run.describe();
  EXPECT_EQ(count_lines_equal(run.err(), "zavare_run: rank " + std::to_string(c.rank) +
                                            " aborted the job with code " + std::to_string(c.code)),
            1)
      << run.describe();
  expect_nothing_left(dir);
}

INSTANTIATE_TEST_SUITE_P(Codes, AbortJob,
                         ::testing::Values(AbortCase{0, 7, 7}, AbortCase{2, 255, 255},
                                           AbortCase{1, 0, 1}, AbortCase{0, 300, 1},
                                           AbortCase{1, -1, 1}),
                         [](const auto& info) {
                           const int code = info.param.code;
                           return "code_" + std::string(code < 0 ? "minus_" : "") +
                                  std::to_string(code < 0 ? -code : code);
                         });

TEST(AbortReport, SaysHowEveryRankEnded) {
  JobDir dir;
  const std::string report = dir.file("report.json");
  LauncherRun run({"-n", "2", "--report", report, rank_program(), dir.path(), "abort", "1", "9"});
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  ASSERT_EQ(run.exit_code(), 9) << run.describe();
  const auto doc = read_report(report);
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc["exit_status"], 9);
  EXPECT_EQ(doc["outcome"], "aborted");
  EXPECT_TRUE(doc["times"]["tables_sent"].is_number());
  EXPECT_TRUE(doc["times"]["last_finalize"].is_null());
  for (const auto& r : doc["ranks"]) {
    EXPECT_EQ(r["finalized"], false) << r.dump();
    EXPECT_EQ(r["signal"], SIGTERM) << r.dump();
    EXPECT_TRUE(r["exit_code"].is_null()) << r.dump();
  }
}

TEST(KilledRank, EndsTheJobNamingRankHostPidAndSignal) {
  JobDir dir;
  const std::string report = dir.file("report.json");
  LauncherRun run({"-n", "3", "--report", report, rank_program(), dir.path(), "hold"});
  ASSERT_TRUE(wait_files(run, dir, "ready", 3)) << run.describe();
  const pid_t victim = static_cast<pid_t>(std::stol(dir.record("rank.1")["pid"]));
  ASSERT_EQ(kill(victim, SIGKILL), 0);
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 128 + SIGKILL) << run.describe();
  EXPECT_EQ(count_lines_equal(run.err(), "zavare_run: " + label(dir, 1) +
                                            " was killed by signal 9 (Killed) before finalizing"),
            1)
      << run.describe();
  EXPECT_EQ(count_lines_with(run.err(), "zavare_run:"), 1) << "one message only\n" << run.err();
  expect_nothing_left(dir);
  const auto doc = read_report(report);
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc["outcome"], "rank failed");
  EXPECT_EQ(doc["ranks"][1]["signal"], SIGKILL);
  EXPECT_EQ(doc["ranks"][0]["signal"], SIGTERM);
  EXPECT_EQ(doc["ranks"][2]["signal"], SIGTERM);
}

struct EndCase {
  const char* mode;  // "exit-early" (before the hello), "exit-mid" or "exit-late" (after finalize)
  const char* how;   // exit status or "kill"
  int status;        // of the launcher
  const char* says;  // after the rank's label
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.mode << " " << c.how; }

class RankEndsEarly : public ::testing::TestWithParam<EndCase> {};

// A rank ending before its finalize leaves the others waiting for a table
// that can never come, or in a barrier: the launcher must not let them wait
// out their 30 s time limit. One ending badly after its finalize still fails
// the job.
TEST_P(RankEndsEarly, FailsTheJobAtOnceNamingTheRank) {
  const EndCase& c = GetParam();
  JobDir dir;
  LauncherRun run({"-n", "3", "--rank-timeout", "30", rank_program(), dir.path(), c.mode, "1", c.how});
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), c.status) << run.describe();
  EXPECT_EQ(count_lines_equal(run.err(), "zavare_run: " + label(dir, 1) + " " + c.says), 1)
      << run.describe();
  std::printf("%s %s: the job ended after %.3f s\n", c.mode, c.how, run.seconds());
  // Generous for a loaded machine, far below the ranks' time limit.
  EXPECT_LT(run.seconds(), 5.0);
  expect_nothing_left(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RankEndsEarly,
    ::testing::Values(EndCase{"exit-early", "3", 3, "exited with status 3 before finalizing"},
                      EndCase{"exit-early", "0", 1, "exited with status 0 before finalizing"},
                      EndCase{"exit-early", "kill", 137, "was killed by signal 9 (Killed) before finalizing"},
                      EndCase{"exit-mid", "5", 5, "exited with status 5 before finalizing"},
                      EndCase{"exit-mid", "0", 1, "exited with status 0 before finalizing"},
                      EndCase{"exit-late", "3", 3, "exited with status 3"},
                      EndCase{"exit-late", "kill", 137, "was killed by signal 9 (Killed)"}),
    [](const auto& info) {
      std::string name = std::string(info.param.mode) + "_" + info.param.how;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

TEST(UnrunnableProgram, FailsTheJobAtOnce) {
  JobDir dir;
  const std::string missing = dir.file("no-such-program");
  LauncherRun run({"-n", "8", "--rank-timeout", "30", missing});
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 127) << run.describe();
  // Ranks failing at the same moment must not garble each other's lines.
  const std::string says = "zavare_run: cannot run '" + missing + "': No such file or directory";
  EXPECT_GE(count_lines_equal(run.err(), says), 1) << run.describe();
  EXPECT_EQ(count_lines_with(run.err(), "cannot run"), count_lines_equal(run.err(), says))
      << run.describe();
  EXPECT_NE(run.err().find("exited with status 127 before finalizing"), std::string::npos)
      << run.describe();
  EXPECT_LT(run.seconds(), 5.0);
}

struct SignalCase {
  int sig;
  const char* mode;  // "sleep", or "stubborn": finalized and ignoring SIGTERM
  bool stop_rank;    // SIGSTOP rank 0 before signalling the launcher
  const char* name;
};

void PrintTo(const SignalCase& c, std::ostream* os) {
  *os << c.name << " " << c.mode << (c.stop_rank ? " stopped" : "");
}

class LauncherSignalled : public ::testing::TestWithParam<SignalCase> {};

TEST_P(LauncherSignalled, EndsTheJobWith128PlusTheSignal) {
  const SignalCase& c = GetParam();
  JobDir dir;
  LauncherRun run({"-n", "3", rank_program(), dir.path(), c.mode});
  ASSERT_TRUE(wait_files(run, dir, "ready", 3)) << run.describe();
  if (c.stop_rank) {
    ASSERT_EQ(kill(static_cast<pid_t>(std::stol(dir.record("rank.0")["pid"])), SIGSTOP), 0);
  }
  const auto signalled = Clock::now();
  run.signal(c.sig);
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  const double ending = std::chrono::duration<double>(Clock::now() - signalled).count();
  // A rank that ignores SIGTERM is killed when the grace period ends.
  if (std::string(c.mode) == "stubborn") {
    EXPECT_GE(ending, 2.0);
  }
  // A stopped rank must be woken to act on its SIGTERM, not left for the
  // SIGKILL at the end of the grace period.
  if (c.stop_rank) {
    EXPECT_LT(ending, 2.5);
  }
  EXPECT_EQ(run.exit_code(), 128 + c.sig) << run.describe();
  EXPECT_EQ(count_lines_equal(run.err(), std::string("zavare_run: received ") + c.name +
                                            ", ending the job"),
            1)
      << run.describe();
  expect_nothing_left(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, LauncherSignalled,
    ::testing::Values(SignalCase{SIGINT, "sleep", false, "SIGINT"},
                      SignalCase{SIGTERM, "sleep", false, "SIGTERM"},
                      SignalCase{SIGHUP, "sleep", false, "SIGHUP"},
                      SignalCase{SIGINT, "stubborn", false, "SIGINT"},
                      SignalCase{SIGINT, "sleep", true, "SIGINT"}),
    [](const auto& info) {
      return std::string(info.param.name) + "_" + info.param.mode + (info.param.stop_rank ? "_stopped" : "");
    });

// Whatever a rank is doing when the launcher is killed, it must not outlive
// it: connected ranks could notice the closed connection, but a rank before
// its hello or after its finalize has no connection to notice.
class KilledLauncher : public ::testing::TestWithParam<const char*> {};

TEST_P(KilledLauncher, TakesItsRanksAlong) {
  const std::string mode = GetParam();
  JobDir dir;
  LauncherRun run({"-n", "4", rank_program(), dir.path(), mode});
  const std::string waits_for = mode == "gate" ? "rank" : "ready";
  ASSERT_TRUE(wait_files(run, dir, waits_for, 4)) << run.describe();
  const auto procs = dir.processes();
  ASSERT_EQ(procs.size(), 4u);
  run.signal(SIGKILL);
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  ASSERT_EQ(run.term_signal(), SIGKILL);
  const auto t0 = Clock::now();
  const auto left = wait_gone(procs, 10000);
  EXPECT_TRUE(left.empty()) << "left behind: " << describe(left);
  std::printf("ranks gone %.3f s after the launcher was reaped\n",
              std::chrono::duration<double>(Clock::now() - t0).count());
}

INSTANTIATE_TEST_SUITE_P(Modes, KilledLauncher, ::testing::Values("gate", "sleep", "stubborn"),
                         [](const auto& info) { return std::string(info.param); });

// --timeout is mpirun's job limit, and MPIEXEC_TIMEOUT sets it when the
// command line does not; --walltime is its other name.
struct JobLimitCase {
  const char* name;
  std::vector<std::string> options;
  std::vector<std::string> env;
  const char* message;
};

void PrintTo(const JobLimitCase& c, std::ostream* os) { *os << c.name; }

class JobLimit : public ::testing::TestWithParam<JobLimitCase> {};

TEST_P(JobLimit, EndsTheJobAsAFailure) {
  const JobLimitCase& c = GetParam();
  JobDir dir;
  std::vector<std::string> args = {"-n", "2"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  args.insert(args.end(), {rank_program(), dir.path(), "sleep"});
  RunSetup setup;
  setup.extra_env = c.env;
  LauncherRun run(args, setup);
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 124) << run.describe();
  EXPECT_EQ(count_lines_equal(run.err(), c.message), 1) << run.describe();
  expect_nothing_left(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, JobLimit,
    ::testing::Values(
        JobLimitCase{"walltime", {"--walltime", "1.5"}, {}, "zavare_run: walltime of 1.5 s reached, ending the job"},
        JobLimitCase{"timeout", {"--timeout", "1"}, {}, "zavare_run: walltime of 1 s reached, ending the job"},
        JobLimitCase{"mpiexec_timeout", {}, {"MPIEXEC_TIMEOUT=1"}, "zavare_run: walltime of 1 s reached, ending the job"},
        JobLimitCase{"option_beats_variable", {"--timeout", "1.5"}, {"MPIEXEC_TIMEOUT=1000"},
                     "zavare_run: walltime of 1.5 s reached, ending the job"}),
    [](const auto& info) { return std::string(info.param.name); });

// A program that never speaks to the launcher is still held to the limit.
TEST(JobLimit, EndsAProgramThatNeverConnects) {
  LauncherRun run({"-n", "2", "--timeout", "1", "sleep", "30"});
  ASSERT_TRUE(run.finish(25000)) << run.describe();
  EXPECT_EQ(run.exit_code(), 124) << run.describe();
  EXPECT_EQ(count_lines_equal(run.err(), "zavare_run: walltime of 1 s reached, ending the job"), 1)
      << run.describe();
}

// --timeout 0 is mpirun's "no limit", and sets aside MPIEXEC_TIMEOUT.
TEST(JobLimit, ZeroMeansNone) {
  RunSetup setup;
  setup.extra_env = {"MPIEXEC_TIMEOUT=0.1"};
  LauncherRun run({"-n", "1", "--timeout", "0", "sleep", "1"}, setup);
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
}

// A stopped rank sends no heartbeats: once its time limit has passed since
// it was last heard, the launcher gives up on it.
TEST(SilentRank, EndsTheJobAfterTheTimeLimit) {
  JobDir dir;
  LauncherRun run({"-n", "2", "--rank-timeout", "5", rank_program(), dir.path(), "hold"});
  ASSERT_TRUE(wait_files(run, dir, "ready", 2)) << run.describe();
  ASSERT_EQ(kill(static_cast<pid_t>(std::stol(dir.record("rank.1")["pid"])), SIGSTOP), 0);
  const auto stopped = Clock::now();
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  const double after = std::chrono::duration<double>(Clock::now() - stopped).count();
  EXPECT_EQ(run.exit_code(), 1) << run.describe();
  EXPECT_EQ(count_lines_equal(run.err(), "zavare_run: " + label(dir, 1) + " silent for more than 5 s"), 1)
      << run.describe();
  EXPECT_GE(after, 4.0);
  EXPECT_LT(after, 30.0);
  expect_nothing_left(dir);
}

}  // namespace
}  // namespace zt
