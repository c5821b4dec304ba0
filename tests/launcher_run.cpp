#include "launcher_run.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "job_dir.hpp"

extern char** environ;

namespace e2e {

namespace {

std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (std::string& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

int ms_since(Clock::time_point t) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

}  // namespace

std::string bin(const std::string& relative) { return std::string(ZAVARE_BIN_DIR) + "/" + relative; }

LauncherRun::LauncherRun(const std::vector<std::string>& args, const RunSetup& setup) {
  std::vector<std::string> argv{bin("launcher/zavare_run")};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), setup.extra_env.begin(), setup.extra_env.end());
  std::vector<char*> argp = pointers(argv);
  std::vector<char*> envp = pointers(env);

  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << strerror(errno);
    return;
  }
  if (setup.stderr_terminal) {
    // The master end reads what the launcher writes to its terminal.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    int slave = -1;
    if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) {
      slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    if (slave < 0) {
      ADD_FAILURE() << "no pseudo-terminal: " << strerror(errno);
      if (master >= 0) ::close(master);
    } else {
      ::close(err[0]);
      ::close(err[1]);
      err[0] = master;
      err[1] = slave;
    }
  }
  start_ticks_ = boot_ticks_now();
  started_ = Clock::now();
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    dup2(null_fd, STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    if (!setup.cwd.empty() && chdir(setup.cwd.c_str()) != 0) _exit(126);
    execve(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  if (pid_ < 0) ADD_FAILURE() << "fork: " << strerror(errno);
  fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  fcntl(err_fd_, F_SETFL, O_NONBLOCK);
}

LauncherRun::~LauncherRun() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

void LauncherRun::try_reap() {
  if (reaped_ || pid_ <= 0) return;
  if (waitpid(pid_, &status_, WNOHANG) == pid_) {
    reaped_ = true;
    ended_at_ = Clock::now();
    end_ticks_ = boot_ticks_now() + 1;
  }
}

void LauncherRun::collect(int timeout_ms) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (poll(fds, 2, timeout_ms) <= 0) return;
  int* ends[2] = {&out_fd_, &err_fd_};
  std::string* texts[2] = {&out_, &err_};
  for (int i = 0; i < 2; ++i) {
    if (*ends[i] < 0 || fds[i].revents == 0) continue;
    char buf[65536];
    for (;;) {
      ssize_t n = read(*ends[i], buf, sizeof buf);
      if (n > 0) {
        texts[i]->append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // A terminal's master end reads EIO once no process holds the slave.
      if (n == 0 || (n < 0 && errno == EIO)) {
        ::close(*ends[i]);
        *ends[i] = -1;
      }
      break;
    }
  }
}

bool LauncherRun::wait_until(const std::function<bool()>& pred, int timeout_ms) {
  const Clock::time_point t0 = Clock::now();
  for (;;) {
    try_reap();
    if (pred()) return true;
    if (reaped_ && out_fd_ < 0 && err_fd_ < 0) return false;
    const int left = timeout_ms - ms_since(t0);
    if (left <= 0) return pred();
    collect(std::min(left, 20));
    // Once it has ended, output held open by a survivor is not awaited long.
    if (reaped_ && ms_since(ended_at_) > 500) return pred();
  }
}

bool LauncherRun::finish(int timeout_ms) {
  if (pid_ <= 0) return false;
  wait_until([this] { return reaped_ && out_fd_ < 0 && err_fd_ < 0; }, timeout_ms);
  return reaped_;
}

void LauncherRun::signal(int sig) {
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

int LauncherRun::exit_code() const {
  return reaped_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

int LauncherRun::term_signal() const {
  return reaped_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
}

double LauncherRun::seconds() const {
  const Clock::time_point end = reaped_ ? ended_at_ : Clock::now();
  return std::chrono::duration<double>(end - started_).count();
}

std::string LauncherRun::describe() const {
  std::string s;
  if (!reaped_) {
    s = "still running";
  } else if (WIFEXITED(status_)) {
    s = "exit " + std::to_string(WEXITSTATUS(status_));
  } else {
    s = "signal " + std::to_string(WTERMSIG(status_));
  }
  s += " after " + std::to_string(seconds()) + " s";
  // Large jobs print a line per rank: the end of the output tells more.
  auto tail = [](const std::string& t) { return t.size() > 4000 ? "..." + t.substr(t.size() - 4000) : t; };
  return s + "\n--- stdout:\n" + tail(out_) + "--- stderr:\n" + tail(err_);
}

int count_lines_with(const std::string& text, const std::string& needle) {
  int n = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    if (text.substr(pos, eol - pos).find(needle) != std::string::npos) ++n;
    pos = eol + 1;
  }
  return n;
}

int count_lines_equal(const std::string& text, const std::string& line) {
  int n = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    if (text.compare(pos, eol - pos, line) == 0) ++n;
    pos = eol + 1;
  }
  return n;
}

}  // namespace e2e
