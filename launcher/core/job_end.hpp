// How a job ends, as a state machine without I/O, for the launcher and the
// agent alike. The owner feeds it what happened (with the current time)
// and carries out what it answers: print message() and send SIGTERM to
// every running rank on kTerminate, SIGKILL on kKill. The job is over when
// phase() is kDone.
//
// The rules:
// - Success: every rank ended with status 0 having either finalized, or
//   never connected at all (a program that does not use the client).
// - A rank that connected and then ended without finalizing, or ended with
//   a status other than 0, ends the job: its exit status (128 + signal when
//   killed; 1 when it exited 0 unfinalized) becomes the launcher's.
// - A rank that ended without connecting while another rank said hello
//   dooms the job (that rank waits for a table that can never be built),
//   so the job ends as soon as both are known.
// - Once a first rank said hello the others have until a start-up deadline
//   to say theirs (see stall_deadline_ms); a job where no rank connects has
//   none.
// - "Connected" is the client protocol's hello or a PMI-1 init, whichever
//   the rank speaks (rank_connected either way).
// - A signal ends the job with 128 + signal; a second one while ending
//   skips the grace period.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

namespace zr {

enum class EndPhase : uint8_t { kRunning, kEnding, kDone };

enum class EndAction : uint8_t {
  kNone,
  kTerminate,  // the job began ending: print message() if not empty, SIGTERM the ranks
  kKill,       // SIGKILL the ranks still running
};

struct JobEndConfig {
  int32_t nprocs = 1;
  std::string program = "zavare_run";  // starts every message
  std::vector<std::string> rank_hosts;  // host of every rank, for messages
  int32_t timeout_s = 0;      // the ranks' read limit; 0: none, and no start-up deadline
  int64_t start_ms = 0;
  int64_t walltime_ms = -1;   // from start_ms; -1: none
  int64_t linger_ms = -1;     // from the tables going out, then success; -1: none
  int64_t grace_ms = 3000;    // SIGTERM to SIGKILL
};

constexpr int kWalltimeStatus = 124;

// When the launcher gives up on start-up, once the first hello came at
// first_hello_ms. The first rank to say hello started waiting for its table
// then, and gives up timeout_s later; the launcher speaks first so that the
// message names the ranks that are missing instead of the ranks' own "read
// timed out". A second ahead of them, or a fifth of the limit when that is
// short, leaves room for scheduling delays. -1 when timeout_s is 0 (the
// ranks wait for ever, and so does the launcher).
int64_t stall_deadline_ms(int64_t first_hello_ms, int32_t timeout_s);

struct MissingRank {
  int32_t rank = 0;
  std::string host;
  int32_t pid = 0;  // 0: unknown
  bool running = false;
};

// "start-up stalled: 2 of 8 ranks did not connect within 9 s of the first:
// rank 1 (host h, pid 12, still running), ...; raise --rank-timeout (now 10 s)
// if they need longer to start". Names the first kStallNamed of them.
constexpr size_t kStallNamed = 8;
std::string stall_text(const std::vector<MissingRank>& missing, int32_t nprocs, int64_t waited_ms,
                       int32_t timeout_s);

class JobEnd {
 public:
  explicit JobEnd(JobEndConfig config);

  // What happened. Repeats are ignored: every rank's state is kept here
  // once, wherever its news came from.
  void rank_started(int32_t rank, int32_t pid);
  EndAction rank_connected(int32_t rank, int64_t now_ms);
  void tables_sent(int64_t now_ms);
  void rank_finalized(int32_t rank);
  // note, when not empty, says in the failure message what the rank last
  // did ("while starting up; its last PMI request: '...'") should it end
  // the job unfinalized;
  // a rank with a note took part in the job as one that connected did.
  EndAction rank_exited(int32_t rank, int wait_status, int64_t now_ms,
                        const std::string& note = {});
  // The rank broke the job (its host server waited for its exit status
  // already, where there was one to wait for).
  EndAction rank_failed(int32_t rank, const std::string& reason, int64_t now_ms);
  // message: the rank's own words with the abort, printable, maybe empty.
  EndAction job_aborted(int32_t rank, int32_t code, int64_t now_ms,
                        const std::string& message = {});
  EndAction signal_received(int sig, int64_t now_ms);
  // Any other reason to end: status, the whole message line (may be empty)
  // and the outcome word for the report.
  EndAction end(int status, const std::string& text, const std::string& outcome, int64_t now_ms);
  EndAction on_tick(int64_t now_ms);
  // The earliest time on_tick has something to do, or -1.
  int64_t next_deadline_ms() const;

  EndPhase phase() const { return phase_; }
  int exit_status() const { return status_; }
  const std::string& outcome() const { return outcome_; }  // "success" until it ends otherwise
  const std::string& message() const { return message_; }
  int32_t ranks_running() const { return running_; }
  int32_t ranks_started() const { return started_count_; }
  int32_t ranks_connected() const { return connected_count_; }
  int32_t ranks_finalized() const { return finalized_count_; }
  bool rank_running(int32_t rank) const;
  bool has_connected(int32_t rank) const {
    return valid(rank) && ranks_[static_cast<size_t>(rank)].connected;
  }
  bool has_finalized(int32_t rank) const {
    return valid(rank) && ranks_[static_cast<size_t>(rank)].finalized;
  }
  int32_t rank_pid(int32_t rank) const { return valid(rank) ? ranks_[static_cast<size_t>(rank)].pid : 0; }
  // The rank's wait status once it ended.
  std::optional<int> rank_status(int32_t rank) const {
    if (!valid(rank) || !ranks_[static_cast<size_t>(rank)].exited) return std::nullopt;
    return ranks_[static_cast<size_t>(rank)].status;
  }
  // "rank 3 (host h, pid 123)".
  std::string rank_label(int32_t rank) const;

  // A spawn's processes join the job, taking the next ids: `names[i]` is
  // what messages call the i-th ("rank 0 of spawn 1"), on host hosts[i].
  // They end the job as ranks do when they fail, and the job is done when
  // every process of every spawn has ended too; but they take no part in
  // the first job's start-up (its hellos and their deadline).
  void add_processes(const std::vector<std::string>& hosts, const std::vector<std::string>& names);
  int32_t processes() const { return nprocs_; }
  // A spawn that failed before any of its processes started: they count
  // as ended, and end nothing.
  void never_started(int32_t first, int32_t past);

 private:
  struct Rank {
    int32_t pid = 0;
    int status = 0;
    bool started = false;
    bool running = false;
    bool exited = false;
    bool connected = false;
    bool finalized = false;
    bool spawned = false;
    std::string note;
  };
  bool valid(int32_t rank) const { return rank >= 0 && rank < nprocs_; }
  EndAction rank_ended_badly(int32_t rank, int64_t now_ms);
  void check_success();

  JobEndConfig cfg_;
  int32_t world_;   // the first job's ranks
  int32_t nprocs_;  // with every spawn's processes
  std::vector<std::string> names_;  // per spawned process, from world_
  std::vector<Rank> ranks_;
  EndPhase phase_ = EndPhase::kRunning;
  int status_ = 0;
  std::string outcome_ = "success";
  std::string message_;
  int32_t running_ = 0;
  int32_t exited_ = 0;
  int32_t connected_count_ = 0;
  int32_t exited_unconnected_ = -1;  // a rank that ended without a hello
  int64_t first_hello_ms_ = -1;
  int64_t stall_ms_ = -1;
  int64_t linger_ms_ = -1;
  int64_t walltime_ms_ = -1;
  int64_t grace_ms_ = -1;
  bool killed_ = false;
  int32_t started_count_ = 0;
  int32_t finalized_count_ = 0;
};

}  // namespace zr
