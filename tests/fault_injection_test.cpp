// Faults struck into real jobs (zavare_run and ranks of the real client) at
// random phases: a rank killed, the launcher killed, a rank stopped so that
// it goes silent, a rank's connection closed in the middle of its hello.
// Every case must end within the time limit plus a second of the fault,
// with a non-zero status and, where the launcher lives to say it, a message
// naming the rank and the cause, and leave no process of the job behind.
//
// The cases are drawn from a seed, printed first:
//
//   ZAVARE_FAULT_SEED=<seed>   draws the cases from this seed, replaying a
//                              run that printed it; unset, every run draws
//                              a fresh one. scripts/test-all.sh (so CI)
//                              sets it to a fixed value, so that a red run
//                              there replays as it was.
//   ZAVARE_FAULT_CASES=<n>     runs n cases (default 20).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "job_under_test.hpp"
#include "sanitized_build.hpp"

namespace {

using zt::JobUnderTest;

constexpr int kTimeLimit = 3;  // --rank-timeout: the ranks' time limit, seconds

enum class Kind { kKillRank, kKillLauncher, kStopRank, kCloseMidHello };

struct KindInfo {
  const char* name;
  std::vector<const char*> phases;
};

const std::map<Kind, KindInfo>& kinds() {
  static const std::map<Kind, KindInfo> all = {
      {Kind::kKillRank, {"kill rank", {"connect", "hello", "table", "barrier", "finalize"}}},
      {Kind::kKillLauncher,
       {"kill launcher", {"connect", "hello", "table", "barrier", "finalize"}}},
      // A rank is silent to the launcher only once its table went out.
      {Kind::kStopRank, {"stop rank", {"idle", "barrier"}}},
      {Kind::kCloseMidHello, {"close mid-hello", {"close"}}},
  };
  return all;
}

struct Case {
  Kind kind;
  std::string phase;
  int np;
  int victim;

  std::string describe() const {
    return std::string(kinds().at(kind).name) + " at " + phase + ", " + std::to_string(np) +
           " ranks, victim rank " + std::to_string(victim);
  }
};

struct Tally {
  std::map<std::string, int> runs;  // "kind at phase"
  int crashes = 0;  // a sanitizer report, or a launcher killed by a signal nobody sent it
  int hangs = 0;    // ended later than the time limit plus a second, or never
  int orphans = 0;  // processes of the job left behind
};

void sleep_ms(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

bool has_sanitizer_report(const std::string& text) {
  return text.find("Sanitizer") != std::string::npos ||
         text.find("runtime error:") != std::string::npos;
}

void run_case(const Case& c, Tally& tally) {
  SCOPED_TRACE(c.describe());
  JobUnderTest job({"-n", std::to_string(c.np), "--rank-timeout", std::to_string(kTimeLimit),
                    zt::bin("tests/fault_rank"), "{dir}", c.phase,
                    std::to_string(c.victim)});
  ++tally.runs[std::string(kinds().at(c.kind).name) + " at " + c.phase];
  if (!job.wait_for_file("at", 30000)) {
    ++tally.hangs;
    ADD_FAILURE() << "the victim never reached its phase\n" << job.describe();
    return;
  }
  const pid_t victim = static_cast<pid_t>(atol(job.read_file("at").c_str()));
  ASSERT_GT(victim, 0);
  // Marked just before blocking in the client: let it get there.
  if (c.phase == "table" || c.phase == "barrier") sleep_ms(300);

  const double struck = zt::now_seconds();
  switch (c.kind) {
    case Kind::kKillRank:
      kill(victim, SIGKILL);
      break;
    case Kind::kKillLauncher:
      // Once reaped (it may have ended on its own) its pid is free for others.
      if (!job.ended()) kill(job.launcher_pid(), SIGKILL);
      break;
    case Kind::kStopRank:
      kill(victim, SIGSTOP);
      break;
    case Kind::kCloseMidHello:
      break;  // the victim closes and exits on its own
  }

  const double limit = kTimeLimit + (zt::kSanitizedBuild ? 2.5 : 1.0);
  if (!job.wait_end(60000)) {
    ++tally.hangs;
    ADD_FAILURE() << "the launcher did not end\n" << job.describe();
    return;
  }
  // Once zavare_run has returned nothing of the job may be left, apart
  // from processes still dying of the SIGKILL it sent; ranks of a killed
  // launcher end on their own within the time limit.
  const bool launcher_killed = c.kind == Kind::kKillLauncher;
  const std::vector<pid_t> left = job.left_after(launcher_killed ? 1000 * kTimeLimit : 500);
  const double ended = launcher_killed ? zt::now_seconds() : job.end_time();
  if (!left.empty()) {
    tally.orphans += static_cast<int>(left.size());
    ADD_FAILURE() << left.size() << " processes of the job left, e.g. pid " << left[0];
  }
  if (ended - struck > limit) {
    ++tally.hangs;
    ADD_FAILURE() << "ended " << ended - struck << " s after the fault\n" << job.describe();
  }

  const std::string err = job.err();
  const int status = job.wait_status();
  printf("  %-48s %-9s ended %.2f s after the fault\n", c.describe().c_str(),
         WIFSIGNALED(status) ? ("signal " + std::to_string(WTERMSIG(status))).c_str()
                             : ("exit " + std::to_string(WEXITSTATUS(status))).c_str(),
         ended - struck);
  if (getenv("ZAVARE_FAULT_VERBOSE") != nullptr) printf("%s", err.c_str());
  if (has_sanitizer_report(err)) {
    ++tally.crashes;
    ADD_FAILURE() << "sanitizer report\n" << err;
  }
  if (launcher_killed) {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << job.describe();
    return;
  }
  if (WIFSIGNALED(status)) {
    ++tally.crashes;
    ADD_FAILURE() << "launcher ended by a signal\n" << job.describe();
    return;
  }
  EXPECT_NE(WEXITSTATUS(status), 0) << job.describe();
  EXPECT_NE(WEXITSTATUS(status), 86) << "the sanitizers' exit status\n" << job.describe();
  const std::string who = "zavare_run: rank " + std::to_string(c.victim) + " (";
  const char* cause = c.kind == Kind::kKillRank   ? "was killed by signal 9"
                      : c.kind == Kind::kStopRank ? "silent for more than"
                                                  : "exited with status 1";
  bool named = false;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    named = named || (line.rfind(who, 0) == 0 && line.find(cause) != std::string::npos);
  }
  EXPECT_TRUE(named) << "no line \"" << who << "...) " << cause << "\"\n" << job.describe();
}

TEST(FaultInjection, JobsEndPromptlyWithTheRankNamedAndNothingLeft) {
  JobUnderTest::become_subreaper();
  const char* seed_text = getenv("ZAVARE_FAULT_SEED");
  const unsigned seed = seed_text != nullptr
                            ? static_cast<unsigned>(strtoul(seed_text, nullptr, 10))
                            : std::random_device{}();
  const char* count_text = getenv("ZAVARE_FAULT_CASES");
  const int cases = count_text != nullptr ? atoi(count_text) : 20;
  printf("fault seed %u (replay: ZAVARE_FAULT_SEED=%u)\n", seed, seed);
  fflush(stdout);
  SCOPED_TRACE("fault seed " + std::to_string(seed));

  std::mt19937 rng(seed);
  const Kind order[] = {Kind::kKillRank, Kind::kKillLauncher, Kind::kStopRank,
                        Kind::kCloseMidHello};
  Tally tally;
  for (int i = 0; i < cases; ++i) {
    Case c;
    c.kind = order[i % 4];
    const auto& phases = kinds().at(c.kind).phases;
    c.phase = phases[rng() % phases.size()];
    c.np = 2 + static_cast<int>(rng() % 5);
    c.victim = static_cast<int>(rng() % static_cast<unsigned>(c.np));
    run_case(c, tally);
  }

  printf("fault cases run:\n");
  for (const auto& [what, n] : tally.runs) printf("  %-26s %d\n", what.c_str(), n);
  printf("crashes %d, hangs %d, orphans %d\n", tally.crashes, tally.hangs, tally.orphans);
}

}  // namespace
