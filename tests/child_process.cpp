/*
 * Runs a program with its standard output and error on pipes and gathers both in memory while the
 * caller waits against a deadline. The constructor starts the child; after that collect does all
 * the pipe reading, and the waiting, polling and killing methods advance by calling it. The
 * child's exit and the end of its two streams arrive separately, so they are tracked apart:
 * reaped_ for the first, descriptors set to -1 for the second. That state is shared without a
 * lock.
 */
#include "child_process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <thread>

namespace zt {

namespace {

[[noreturn]] void die(const char* what) {
  fprintf(stderr, "child_process: %s: %s\n", what, strerror(errno));
  abort();
}

// The result borrows the strings' storage, so v must stay alive and unchanged while the pointers
// are in use. The closing null marks the end of the list for posix_spawn.
std::vector<char*> c_strings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

int elapsed_ms(Clock::time_point since) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                              Clock::now() - since)
                              .count());
}

}  // namespace

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

ChildProcess::ChildProcess(const std::string& path,
                           const std::vector<std::string>& argv,
                           const std::vector<std::string>& env) {
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the write ends out of other spawned programs, which would otherwise delay
  // end of stream here.
  if (pipe2(out_pipe, O_CLOEXEC) < 0) die("pipe2");
  if (pipe2(err_pipe, O_CLOEXEC) < 0) die("pipe2");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 onto 1 and 2 clears close-on-exec on the copies only.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  std::vector<char*> args = c_strings(argv);
  std::vector<char*> envp = c_strings(env);
  started_ = Clock::now();
  int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, args.data(),
                       envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or the reads would never see end of stream and wait_exit
  // could not succeed.
  close(out_pipe[1]);
  close(err_pipe[1]);
  // posix_spawn returns its error number, while die reads errno.
  if (rc != 0) {
    errno = rc;
    die(("posix_spawn " + path).c_str());
  }
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  fcntl(err_fd_, F_SETFL, O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
  if (!reaped_) kill_and_reap();
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

// Does one poll and at most one read of 4096 bytes per pipe, so callers loop to get more.
void ChildProcess::collect(int timeout_ms) {
  pollfd fds[2];
  nfds_t n = 0;
  if (out_fd_ >= 0) fds[n++] = pollfd{out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[n++] = pollfd{err_fd_, POLLIN, 0};
  // With nothing left to poll, a short sleep keeps a looping caller from spinning.
  if (n == 0) {
    if (timeout_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeout_ms, 5)));
    return;
  }
  if (poll(fds, n, timeout_ms) <= 0) return;
  for (nfds_t i = 0; i < n; ++i) {
    // A hang-up without data also sets revents; the read then returns 0 and the pipe is closed
    // below.
    if (fds[i].revents == 0) continue;
    const bool is_err = fds[i].fd == err_fd_;
    char buf[4096];
    ssize_t k = read(fds[i].fd, buf, sizeof buf);
    if (k > 0) {
      if (is_err) {
        if (!first_err_) first_err_ = Clock::now();
        err_.append(buf, static_cast<size_t>(k));
      } else {
        out_.append(buf, static_cast<size_t>(k));
      }
    } else if (k == 0 || (errno != EAGAIN && errno != EINTR)) {
      close(fds[i].fd);
      (is_err ? err_fd_ : out_fd_) = -1;
      if (out_fd_ < 0 && err_fd_ < 0) ended_ = Clock::now();
    }
  }
}

void ChildProcess::try_reap() {
  if (reaped_) return;
  pid_t r = waitpid(pid_, &status_, WNOHANG);
  if (r == pid_) reaped_ = true;
}

// True needs both the reaped child and two ended streams, so a descendant holding a pipe open
// delays it. A timeout of 0 checks once and reads nothing.
bool ChildProcess::wait_exit(int timeout_ms) {
  const Clock::time_point start = Clock::now();
  for (;;) {
    try_reap();
    if (reaped_ && out_fd_ < 0 && err_fd_ < 0) return true;
    int left = timeout_ms - elapsed_ms(start);
    if (left <= 0) return false;
    // The pipes close before the child can be reaped; poll the exit briefly.
    collect(out_fd_ < 0 && err_fd_ < 0 ? std::min(left, 5) : std::min(left, 50));
  }
}

bool ChildProcess::wait_until(const std::function<bool()>& pred,
                              int timeout_ms) {
  const Clock::time_point start = Clock::now();
  for (;;) {
    if (pred()) return true;
    int left = timeout_ms - elapsed_ms(start);
    // The predicate gets a last look at the deadline, so it may run twice in a row.
    if (left <= 0) return pred();
    collect(std::min(left, 20));
  }
}

bool ChildProcess::running() {
  collect(0);
  try_reap();
  return !reaped_;
}

// The final drain is bounded: 20 rounds of up to 100 ms, about 2 s, even if a descendant keeps a
// pipe open.
void ChildProcess::kill_and_reap() {
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  // Take whatever the child wrote before it died.
  for (int i = 0; i < 20 && (out_fd_ >= 0 || err_fd_ >= 0); ++i) collect(100);
}

std::string ChildProcess::describe() const {
  if (!reaped_) return "running";
  if (WIFEXITED(status_)) return "exit " + std::to_string(WEXITSTATUS(status_));
  if (WIFSIGNALED(status_)) return "signal " + std::to_string(WTERMSIG(status_));
  return "status " + std::to_string(status_);
}

// Gives -1 once the child's /proc entry is gone. With 100 ticks a second, utime 150 and stime 50
// give 2.0.
double ChildProcess::cpu_seconds() const {
  const std::string path = "/proc/" + std::to_string(pid_) + "/stat";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return -1;
  const std::string line(buf, static_cast<size_t>(n));
  // The command name is in parentheses and may hold blanks: skip past it.
  size_t close_paren = line.rfind(')');
  if (close_paren == std::string::npos) return -1;
  // Skipping the parenthesis and the blank makes the first field read number 3, matching the
  // loop's start.
  std::istringstream fields(line.substr(close_paren + 2));
  std::string field;
  // Fields from "state" (3rd) on; utime and stime are the 14th and 15th.
  long long utime = -1;
  long long stime = -1;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  if (utime < 0 || stime < 0) return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace zt
