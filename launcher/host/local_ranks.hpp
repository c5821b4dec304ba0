// The rank processes this launcher started: each in its own session and
// process group, reaped through the event loop (SIGCHLD on a signalfd),
// ended group by group. The launcher is the job's subreaper, so what a rank leaves behind
// comes back here to be swept at the end.
#pragma once

#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "event_loop.hpp"

namespace zr {

struct RankProcess {
  pid_t pid = 0;  // 0: never started
  bool running = false;
  std::optional<int> status;  // wait status once reaped
};

class LocalRanks {
 public:
  // Told after the rank's state shows it ended.
  using ExitFn = std::function<void(int32_t rank, pid_t pid, int status)>;

  // Blocks SIGCHLD for the process and reaps through `loop`. Throws
  // std::runtime_error naming the failed call.
  LocalRanks(EventLoop& loop, int32_t nprocs, ExitFn on_exit);
  ~LocalRanks();
  LocalRanks(const LocalRanks&) = delete;
  LocalRanks& operator=(const LocalRanks&) = delete;

  // Starts a rank's process in a session of its own (see spawn_process);
  // the pid, or -1 with errno.
  pid_t start(int32_t rank, const std::vector<std::string>& argv,
              const std::vector<std::string>& env, int out_fd = -1, int err_fd = -1,
              int in_fd = -1, const char* dir = nullptr, int keep_fd = -1,
              const cpu_set_t* affinity = nullptr);

  // A process of the job that is not a rank (a remote shell that carries an
  // agent): reaped here as well, since this reaps every child, and told to
  // `on_exit` with rank -1. Swept at the end like the ranks.
  pid_t start_other(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    int in_fd, int out_fd, int err_fd, ExitFn on_exit);

  // `sig` to every running rank's group now.
  void signal_all(int sig);
  // `sig` to one rank's group, if it runs.
  void signal_rank(int32_t rank, int sig);
  // SIGTERM (and SIGCONT, for stopped ones) to every running rank's group
  // now; SIGKILL after grace_ms to those still running.
  void terminate(int64_t grace_ms);
  // SIGKILL now to every running rank's group, once.
  void kill_now();
  // At the very end: SIGKILL every group ever started (kill_groups), then
  // reap the orphans that come back, giving up after a short while
  // (reap_orphans). Between the two, nothing of the job writes any more.
  void kill_groups();
  void reap_orphans();

  int32_t running() const { return running_; }
  const RankProcess& process(int32_t rank) const { return procs_[rank]; }

 private:
  void reap();
  void signal_groups(int sig);

  EventLoop& loop_;
  ExitFn on_exit_;
  std::vector<RankProcess> procs_;
  std::unordered_map<pid_t, int32_t> rank_of_pid_;
  std::unordered_map<pid_t, ExitFn> others_;
  std::vector<pid_t> other_pids_;
  int32_t running_ = 0;
  int signal_fd_ = -1;
  sigset_t old_mask_{};
  bool killed_ = false;
  EventLoop::TimerId kill_timer_ = 0;
};

}  // namespace zr
