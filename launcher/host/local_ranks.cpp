#include "local_ranks.hpp"

#include <errno.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <stdexcept>

#include "rank_spawner.hpp"
#include "system_error.hpp"

namespace zr {

LocalRanks::LocalRanks(EventLoop& loop, int32_t nprocs, ExitFn on_exit)
    : loop_(loop), on_exit_(std::move(on_exit)), procs_(static_cast<size_t>(nprocs)) {
  // Now, while descriptor numbers are low: each start copies those below.
  if (!reserve_spawn_slots()) fail_setup("open");
  // Orphans of the ranks come to the launcher, so it can reap them.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  if (sigprocmask(SIG_BLOCK, &set, &old_mask_) != 0) fail_setup("sigprocmask");
  signal_fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signal_fd_ < 0) fail_setup("signalfd");
  auto on_signal = [this](uint32_t) {
    signalfd_siginfo info;
    bool any = false;
    while (read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) any = true;
    if (any) reap();
  };
  if (loop_.watch(signal_fd_, EPOLLIN, on_signal) != 0) fail_setup("epoll_ctl");
}

LocalRanks::~LocalRanks() {
  if (kill_timer_ != 0) loop_.cancel_timer(kill_timer_);
  loop_.unwatch(signal_fd_);
  close(signal_fd_);
  sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
}

pid_t LocalRanks::start(int32_t rank, const std::vector<std::string>& argv,
                        const std::vector<std::string>& env, int out_fd, int err_fd, int in_fd,
                        const char* dir, int keep_fd, const cpu_set_t* affinity) {
  const pid_t pid =
      spawn_process(argv, env, out_fd, err_fd, in_fd, dir, keep_fd, Detach::kSession, affinity);
  if (pid < 0) return -1;
  // A spawn's processes take ids after the job's ranks.
  if (static_cast<size_t>(rank) >= procs_.size()) procs_.resize(static_cast<size_t>(rank) + 1);
  RankProcess& p = procs_[rank];
  p.pid = pid;
  p.running = true;
  rank_of_pid_[pid] = rank;
  ++running_;
  return pid;
}

pid_t LocalRanks::start_other(const std::vector<std::string>& argv,
                              const std::vector<std::string>& env, int in_fd, int out_fd,
                              int err_fd, ExitFn on_exit) {
  const pid_t pid = spawn_process(argv, env, out_fd, err_fd, in_fd);
  if (pid < 0) return -1;
  others_.emplace(pid, std::move(on_exit));
  other_pids_.push_back(pid);
  return pid;
}

void LocalRanks::reap() {
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return;
    auto it = rank_of_pid_.find(pid);
    if (it == rank_of_pid_.end()) {
      auto other = others_.find(pid);
      if (other == others_.end()) continue;  // an orphan the launcher inherited
      ExitFn fn = std::move(other->second);
      others_.erase(other);
      if (fn) fn(-1, pid, status);
      continue;
    }
    const int32_t rank = it->second;
    RankProcess& p = procs_[rank];
    p.running = false;
    p.status = status;
    --running_;
    if (on_exit_) on_exit_(rank, pid, status);
  }
}

void LocalRanks::signal_groups(int sig) {
  for (const RankProcess& p : procs_) {
    if (!p.running) continue;
    killpg(p.pid, sig);
    // A stopped rank would hold its SIGTERM until the grace period ends.
    if (sig != SIGKILL) killpg(p.pid, SIGCONT);
  }
}

void LocalRanks::signal_all(int sig) {
  for (const RankProcess& p : procs_) {
    if (p.running) killpg(p.pid, sig);
  }
}

void LocalRanks::signal_rank(int32_t rank, int sig) {
  if (rank < 0 || static_cast<size_t>(rank) >= procs_.size()) return;
  const RankProcess& p = procs_[static_cast<size_t>(rank)];
  if (p.running) killpg(p.pid, sig);
}

void LocalRanks::terminate(int64_t grace_ms) {
  signal_groups(SIGTERM);
  if (kill_timer_ != 0 || killed_) return;
  kill_timer_ = loop_.add_timer(monotonic_ms() + grace_ms, [this] {
    kill_timer_ = 0;
    if (running_ > 0) kill_now();
  });
}

void LocalRanks::kill_now() {
  if (killed_) return;
  killed_ = true;
  signal_groups(SIGKILL);
}

void LocalRanks::kill_groups() {
  // Whatever a rank left behind in its process group goes with it.
  for (const RankProcess& p : procs_) {
    if (p.pid > 0) killpg(p.pid, SIGKILL);
  }
  for (pid_t pid : other_pids_) killpg(pid, SIGKILL);
}

void LocalRanks::reap_orphans() {
  // As the job's subreaper the launcher inherits those orphans: wait for
  // them so that none outlives it, but never hang on one that left the
  // group and lives on.
  const int64_t give_up = monotonic_ms() + 2000;
  for (;;) {
    pid_t pid = waitpid(-1, nullptr, WNOHANG);
    if (pid < 0 && errno == EINTR) continue;
    if (pid < 0 || monotonic_ms() >= give_up) return;
    if (pid == 0) {
      timespec pause{0, 5 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
  }
}

}  // namespace zr
