#include "terminal_session.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "subprocess.hpp"

extern char** environ;

namespace zt {

namespace {

using Clock = std::chrono::steady_clock;

int ms_left(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (std::string& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

TerminalSession::TerminalSession(const std::vector<std::string>& argv,
                                 const std::vector<std::string>& extra_env) {
  std::vector<std::string> args = argv;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  const std::string path = find_on_path(args.empty() ? "" : args[0]);
  std::vector<char*> argp = pointers(args);
  std::vector<char*> envp = pointers(env);

  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char slave[128] = {};
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
      ptsname_r(master_, slave, sizeof slave) != 0) {
    ADD_FAILURE() << "no pseudo-terminal: " << strerror(errno);
    return;
  }
  const winsize size = {24, 80, 0, 0};
  ioctl(master_, TIOCSWINSZ, &size);
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // Async-signal-safe calls only: the test may have threads.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    // A login's session: the terminal becomes its controlling one, and the
    // stop and interrupt signals have their defaults, whatever the test
    // was started with.
    setsid();
    const int fd = open(slave, O_RDWR | O_CLOEXEC);
    if (fd < 0 || ioctl(fd, TIOCSCTTY, 0) != 0) _exit(126);
    for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU, SIGINT, SIGQUIT, SIGHUP}) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int to : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) dup2(fd, to);
    execve(path.c_str(), argp.data(), envp.data());
    _exit(127);
  }
  if (pid_ < 0) ADD_FAILURE() << "fork: " << strerror(errno);
  fcntl(master_, F_SETFL, O_NONBLOCK);
}

TerminalSession::~TerminalSession() {
  if (pid_ > 0 && !reaped_) {
    for (const ProcId& p : descendants()) {
      kill(p.pid, SIGKILL);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  } else if (pid_ > 0) {
    for (const ProcId& p : descendants()) kill(p.pid, SIGKILL);
  }
  if (master_ >= 0) close(master_);
}

void TerminalSession::type(const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = write(master_, bytes.data() + at, bytes.size() - at);
    if (n > 0) {
      at += static_cast<size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      ADD_FAILURE() << "writing to the terminal: " << strerror(errno);
      return;
    } else {
      read_some(10);  // the session's output may be what holds the input back
    }
  }
}

void TerminalSession::read_some(int timeout_ms) {
  pollfd p = {master_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return;
  char buf[4096];
  ssize_t n;
  while ((n = read(master_, buf, sizeof buf)) > 0) out_.append(buf, static_cast<size_t>(n));
  // EIO once no process holds the terminal open: nothing more to read.
  if (n < 0 && errno == EIO) {
    if (!reaped_) try_reap();
    if (!reaped_) poll(nullptr, 0, 10);
  }
}

void TerminalSession::try_reap() {
  if (pid_ > 0 && !reaped_ && waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
}

bool TerminalSession::wait_until(const std::function<bool()>& pred, int timeout_ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (ms_left(end) == 0) return pred();
    read_some(std::min(ms_left(end), 20));
    try_reap();
  }
  return true;
}

bool TerminalSession::wait_output(const std::string& text, int timeout_ms) {
  size_t found = std::string::npos;
  const bool ok = wait_until([&] { return (found = out_.find(text, consumed_)) != std::string::npos; },
                             timeout_ms);
  if (ok) consumed_ = found + text.size();
  return ok;
}

bool TerminalSession::wait_exit(int timeout_ms) {
  return wait_until([&] { return reaped_; }, timeout_ms);
}

int TerminalSession::exit_code() const {
  return reaped_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

pid_t TerminalSession::foreground_group() const { return master_ >= 0 ? tcgetpgrp(master_) : -1; }

std::vector<ProcId> TerminalSession::descendants() const {
  std::vector<ProcId> out;
  std::vector<pid_t> parents = {pid_};
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    for (const ProcStat& c : children_of(parent)) {
      if (c.state == 'Z') continue;
      out.push_back({c.pid, c.start, c.start});
      parents.push_back(c.pid);
    }
  }
  return out;
}

std::string TerminalSession::describe() const {
  std::string status = "running";
  if (reaped_ && WIFEXITED(status_)) status = "exit " + std::to_string(WEXITSTATUS(status_));
  if (reaped_ && WIFSIGNALED(status_)) status = "signal " + std::to_string(WTERMSIG(status_));
  return "session " + std::to_string(pid_) + ": " + status + "\n--- terminal:\n" + out_ + "\n---";
}

}  // namespace zt
