/*
 * Drives the JobEnd state machine by hand, with made-up wait statuses and times in milliseconds,
 * so no process is started and no clock is read. A small harness feeds it events (hello, finalize,
 * exit, tick) and collects the actions it returns. A table of scripted endings then compares those
 * actions, the phase, the exit status, the outcome and the message. Separate tests cover reaping
 * the last rank, the start-up stall deadline and the wording of the stall message. Ranks are
 * registered before an event reaches them, since messages quote their pids.
 */
#include "job_end.hpp"
#include "wait_status.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <string>
#include <vector>

namespace zr {
namespace {

// Packs a plain exit code into a wait status; the flag tells an exit from a death by signal.
int exited(int code) { return make_wait_status(false, code); }
int killed(int sig) { return make_wait_status(true, sig); }

// Three ranks on hosts h0..h2 with pids 100..102, time limit 10 s. Actions
// the machine asks for are kept as letters: T(erminate), K(ill).
struct Ending {
  JobEnd end;
  std::string actions;

  explicit Ending(JobEndConfig cfg) : end(std::move(cfg)) {
    // Pids are 100 + rank, so rank 1 appears as pid 101 in the expected messages.
    for (int32_t r = 0; r < 3; ++r) end.rank_started(r, 100 + r);
  }
  // Appends a letter per requested action in call order, so "TK" means terminate came first and
  // kill later. Other values leave no letter, which is why an empty string proves that nothing was
  // asked for.
  void note(EndAction a) {
    if (a == EndAction::kTerminate) actions += 'T';
    if (a == EndAction::kKill) actions += 'K';
  }
  void hello(int32_t r, int64_t at = 0) { note(end.rank_connected(r, at)); }
  void hellos(int64_t at = 0) {
    for (int32_t r = 0; r < 3; ++r) hello(r, at);
    // Reported only after the three hellos, the point at which start-up is complete.
    end.tables_sent(at);
  }
  void exit(int32_t r, int status, int64_t at = 0) { note(end.rank_exited(r, status, at)); }
  void finish(int32_t r) {
    // Finalize must come before the exit: a connected rank that exits with 0 unfinalized counts as
    // failed and ends the job.
    end.rank_finalized(r);
    exit(r, exited(0));
  }
  void tick(int64_t at) { note(end.on_tick(at)); }
};

// Fields not set here keep their defaults, and the expected times rely on that: the grace between
// terminate and kill comes out as 3000 ms in the cases below.
JobEndConfig config() {
  JobEndConfig c;
  c.nprocs = 3;
  c.rank_hosts = {"h0", "h1", "h2"};
  c.timeout_s = 10;
  return c;
}

TEST(JobEnd, DecidesStatusOutcomeAndMessage) {
  struct Case {
    const char* name;
    std::function<void(Ending&)> script;
    // Applied to the configuration before the machine is built from it.
    std::function<void(JobEndConfig&)> tweak;
    const char* actions;
    EndPhase phase;
    int status;
    const char* outcome;
    const char* message;
  };
  // A callable that does nothing, because calling an empty std::function would throw.
  const auto none = [](JobEndConfig&) {};
  // Expected statuses follow a few rules. A failing rank passes on its exit code, but an
  // unfinalized exit with 0 becomes 1 so that the job still reports failure. Death by a signal
  // gives 128 plus its number, as in 128 + 9 = 137. An abort code of 300 does not fit an exit
  // status and becomes 1, while the message keeps 300.
  const Case cases[] = {
      {"every rank finalized", [](Ending& r) { r.hellos(); for (int32_t k = 0; k < 3; ++k) r.finish(k); },
       none, "", EndPhase::kDone, 0, "success", ""},
      {"programs without the client", [](Ending& r) { for (int32_t k = 2; k >= 0; --k) r.exit(k, exited(0)); },
       none, "", EndPhase::kDone, 0, "success", ""},
      {"program without the client fails", [](Ending& r) { r.exit(1, exited(3)); }, none, "T",
       EndPhase::kEnding, 3, "rank failed",
       "zavare_run: rank 1 (host h1, pid 101) exited with status 3 before finalizing"},
      {"connected, then exited 0 unfinalized", [](Ending& r) { r.hellos(); r.exit(2, exited(0)); }, none,
       "T", EndPhase::kEnding, 1, "rank failed",
       "zavare_run: rank 2 (host h2, pid 102) exited with status 0 before finalizing"},
      {"killed after its finalize", [](Ending& r) { r.hellos(); r.end.rank_finalized(0); r.exit(0, killed(9)); },
       none, "T", EndPhase::kEnding, 137, "rank failed",
       "zavare_run: rank 0 (host h0, pid 100) was killed by signal 9 (Killed)"},
      // The others wait for a table that rank 1 will never contribute to.
      {"exit without hello, then a hello", [](Ending& r) { r.exit(1, exited(0)); r.hello(0, 5); }, none,
       "T", EndPhase::kEnding, 1, "rank failed",
       "zavare_run: rank 1 (host h1, pid 101) exited with status 0 before finalizing"},
      {"a hello, then an exit without one", [](Ending& r) { r.hello(2); r.exit(0, exited(0)); }, none, "T",
       EndPhase::kEnding, 1, "rank failed",
       "zavare_run: rank 0 (host h0, pid 100) exited with status 0 before finalizing"},
      {"abort code", [](Ending& r) { r.note(r.end.job_aborted(2, 7, 0)); }, none, "T", EndPhase::kEnding,
       7, "aborted", "zavare_run: rank 2 aborted the job with code 7"},
      {"abort with the rank's words", [](Ending& r) { r.note(r.end.job_aborted(2, 5, 0, "bad input")); },
       none, "T", EndPhase::kEnding, 5, "aborted", "zavare_run: rank 2 aborted the job with code 5: bad input"},
      {"unfinalized exit with what it did last", [](Ending& r) {
         // The fourth argument ends up in parentheses after the usual message.
         r.note(r.end.rank_exited(1, exited(3), 0, "its last PMI request: 'cmd=barrier_in'"));
       },
       none, "T", EndPhase::kEnding, 3, "rank failed",
       "zavare_run: rank 1 (host h1, pid 101) exited with status 3 before finalizing (its last PMI "
       "request: 'cmd=barrier_in')"},
      {"abort code out of range", [](Ending& r) { r.note(r.end.job_aborted(0, 300, 0)); }, none, "T",
       EndPhase::kEnding, 1, "aborted", "zavare_run: rank 0 aborted the job with code 300"},
      {"signal, then another", [](Ending& r) {
         // The first signal asks for terminate and fixes the status at 128 + 2 = 130. The second
         // one cuts the grace short with a kill, and the third asks for nothing more.
         r.note(r.end.signal_received(SIGINT, 0));
         r.note(r.end.signal_received(SIGTERM, 10));
         r.note(r.end.signal_received(SIGTERM, 20));
       },
       none, "TK", EndPhase::kEnding, 130, "interrupted", "zavare_run: received SIGINT, ending the job"},
      {"grace runs out, then the ranks go", [](Ending& r) {
         // The ending starts at 1000, so 3999 is one tick too early and 4000 brings the kill. Only
         // the exits at 4001 move the phase to done.
         r.note(r.end.signal_received(SIGHUP, 1000));
         r.tick(3999);
         r.tick(4000);
         for (int32_t k = 0; k < 3; ++k) r.exit(k, killed(9), 4001);
       },
       none, "TK", EndPhase::kDone, 129, "interrupted", "zavare_run: received SIGHUP, ending the job"},
      {"protocol failure", [](Ending& r) { r.hellos(); r.note(r.end.rank_failed(0, "entered a barrier twice", 0)); },
       none, "T", EndPhase::kEnding, 1, "rank failed",
       "zavare_run: rank 0 (host h0, pid 100) entered a barrier twice"},
      {"walltime", [](Ending& r) { r.tick(1499); r.tick(1500); },
       [](JobEndConfig& c) { c.walltime_ms = 1500; }, "T", EndPhase::kEnding, kWalltimeStatus,
       "walltime", "zavare_run: walltime of 1.5 s reached, ending the job"},
      {"linger", [](Ending& r) { r.hellos(100); r.tick(2099); r.tick(2100); },
       [](JobEndConfig& c) { c.linger_ms = 2000; }, "T", EndPhase::kEnding, 0, "success", ""},
      {"start-up stall", [](Ending& r) { r.hello(2, 1000); r.tick(9999); r.tick(10000); }, none, "T",
       EndPhase::kEnding, 1, "start-up stalled",
       "zavare_run: start-up stalled: 2 of 3 ranks did not connect within 9 s of the first: rank 0 "
       "(host h0, pid 100, still running), rank 1 (host h1, pid 101, still running); raise --rank-timeout "
       "(now 10 s) if they need longer to start"},
      {"no hello, no stall", [](Ending& r) { r.tick(1000000); r.exit(0, exited(0)); }, none, "",
       EndPhase::kRunning, 0, "success", ""},
      {"no stall without a time limit", [](Ending& r) { r.hello(0); r.tick(1000000); },
       [](JobEndConfig& c) { c.timeout_s = 0; }, "", EndPhase::kRunning, 0, "success", ""},
      {"the first reason stays", [](Ending& r) {
         // The abort fixes status 4 and its message; neither the rank's exit nor SIGINT replaces
         // them. As the job is already ending, that single signal asks for the kill at once.
         r.note(r.end.job_aborted(1, 4, 0));
         r.exit(1, exited(4));
         r.note(r.end.signal_received(SIGINT, 0));
         r.tick(1000);
       },
       none, "TK", EndPhase::kEnding, 4, "aborted", "zavare_run: rank 1 aborted the job with code 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh configuration per case, so one tweak cannot leak into the next.
    JobEndConfig cfg = config();
    c.tweak(cfg);
    Ending run(cfg);
    c.script(run);
    EXPECT_EQ(run.actions, c.actions);
    EXPECT_EQ(run.end.phase(), c.phase);
    EXPECT_EQ(run.end.exit_status(), c.status);
    EXPECT_EQ(run.end.outcome(), c.outcome);
    EXPECT_EQ(run.end.message(), c.message);
  }
}

// Follows an ending from the first failure to the last reaped rank.
TEST(JobEnd, EndingIsDoneWhenTheLastRankIsReaped) {
  Ending run(config());
  run.hellos();
  EXPECT_EQ(run.end.next_deadline_ms(), -1);
  run.exit(0, exited(2), 50);
  // The failure at 50 plus 3000 ms of grace; before it, with everyone connected, no deadline was
  // pending (-1).
  EXPECT_EQ(run.end.next_deadline_ms(), 3050);
  // Deaths by signal during the ending are expected: they ask for no new action, and the status
  // stays 2 from rank 0.
  run.exit(1, killed(15), 60);
  EXPECT_EQ(run.end.phase(), EndPhase::kEnding);
  EXPECT_EQ(run.end.ranks_running(), 1);
  run.exit(2, killed(15), 70);
  EXPECT_EQ(run.end.phase(), EndPhase::kDone);
  EXPECT_EQ(run.end.exit_status(), 2);
  EXPECT_EQ(run.actions, "T");

  // Nothing left to wait for: done at once.
  JobEnd none(config());
  // No rank was started here, so the call still returns terminate but the phase is done straight
  // away.
  EXPECT_EQ(none.end(1, "x", "launcher error", 0), EndAction::kTerminate);
  EXPECT_EQ(none.phase(), EndPhase::kDone);
}

// The expected deadlines fit the first hello plus the limit, less a fifth of the limit capped at 1
// s. From 1000, a 3 s limit gives 1000 + 3000 - 600 = 3400, and 10 s gives 1000 + 10000 - 1000 =
// 10000. A limit of 0 means no deadline (-1).
TEST(JobEnd, StallDeadlineComesBeforeTheRanksGiveUp) {
  struct Case {
    int32_t timeout_s;
    int64_t deadline;
  };
  for (const Case& c : {Case{0, -1}, Case{1, 1800}, Case{3, 3400}, Case{5, 5000}, Case{10, 10000},
                        Case{100, 100000}}) {
    SCOPED_TRACE(c.timeout_s);
    EXPECT_EQ(stall_deadline_ms(1000, c.timeout_s), c.deadline);
  }
  Ending run(config());
  run.hello(1, 1000);
  EXPECT_EQ(run.end.next_deadline_ms(), 10000);
  // Later hellos do not push the deadline back, which counts from the first; the last one clears
  // it.
  run.hello(0, 2000);
  run.hello(2, 3000);
  EXPECT_EQ(run.end.next_deadline_ms(), -1);
}

TEST(JobEnd, StallTextNamesTheFirstFewAndCountsTheRest) {
  std::vector<MissingRank> missing;
  // Ranks are twice the index, so a mix-up of index and rank would show: entry 3 is rank 6 on n3
  // with pid 503.
  for (int32_t r = 0; r < 11; ++r) missing.push_back({r * 2, "n" + std::to_string(r), 500 + r, true});
  missing[1].running = false;
  // Pid 0 reads as "not started", while a known pid that is not running reads as "no longer
  // running".
  missing[2].pid = 0;
  missing[2].running = false;
  // Eight ranks are named and the remaining 11 - 8 = 3 are only counted.
  EXPECT_EQ(stall_text(missing, 64, 9000, 10),
            "start-up stalled: 11 of 64 ranks did not connect within 9 s of the first: "
            "rank 0 (host n0, pid 500, still running), rank 2 (host n1, pid 501, no longer running), "
            "rank 4 (host n2, not started), rank 6 (host n3, pid 503, still running), "
            "rank 8 (host n4, pid 504, still running), rank 10 (host n5, pid 505, still running), "
            "rank 12 (host n6, pid 506, still running), rank 14 (host n7, pid 507, still running) "
            "and 3 more; raise --rank-timeout (now 10 s) if they need longer to start");
}

}  // namespace
}  // namespace zr
