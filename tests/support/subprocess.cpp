#include "subprocess.hpp"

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
#include <thread>

#include <gtest/gtest.h>

#include "proc_stat.hpp"
#include "text_file.hpp"

extern char** environ;

namespace zt {

namespace {

// How long output held open by survivors of a reaped child is awaited.
constexpr int kLingerMs = 500;

std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (std::string& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

int ms_since(Clock::time_point t) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// A pseudo-terminal pair, both ends close-on-exec; false with errno set.
bool open_terminal(int* master, int* slave) {
  *master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (*master < 0) return false;
  if (grantpt(*master) == 0 && unlockpt(*master) == 0) {
    *slave = open(ptsname(*master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (*slave >= 0) return true;
  }
  const int saved = errno;
  close(*master);
  errno = saved;
  return false;
}

// The child's end (write) and the test's end (read, -1 for a file) of one
// output stream.
bool open_output(const OutputTo& to, int* child_end, int* test_end, std::string* why) {
  int fds[2];
  switch (to.kind) {
    case OutputTo::kPipe:
      if (pipe2(fds, O_CLOEXEC) != 0) {
        *why = std::string("pipe2: ") + strerror(errno);
        return false;
      }
      *test_end = fds[0];
      *child_end = fds[1];
      return true;
    case OutputTo::kTerminal:
      if (!open_terminal(test_end, child_end)) {
        *why = std::string("no pseudo-terminal: ") + strerror(errno);
        return false;
      }
      return true;
    case OutputTo::kFile:
      *test_end = -1;
      *child_end = open(to.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (*child_end < 0) {
        *why = "open " + to.path + ": " + strerror(errno);
        return false;
      }
      return true;
  }
  return false;
}


}  // namespace

std::string find_on_path(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = getenv("PATH");
  const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t at = 0;
  while (at <= dirs.size()) {
    size_t colon = dirs.find(':', at);
    if (colon == std::string::npos) colon = dirs.size();
    const std::string candidate = dirs.substr(at, colon - at) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    at = colon + 1;
  }
  return program;
}

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

std::string bin(const std::string& relative) { return std::string(ZAVARE_BIN_DIR) + "/" + relative; }

Subprocess::Subprocess(const SpawnSpec& spec) { start(spec); }

Subprocess::Subprocess(const std::string& path, const std::vector<std::string>& argv,
                       const std::vector<std::string>& env) {
  SpawnSpec spec;
  spec.path = path;
  spec.argv = argv;
  spec.env = env;
  start(spec);
}

void Subprocess::start(const SpawnSpec& spec) {
  started_ = Clock::now();
  start_ticks_ = boot_ticks_now();
  std::vector<std::string> argv = spec.argv;
  const std::string path = find_on_path(spec.path.empty() && !argv.empty() ? argv[0] : spec.path);
  std::vector<std::string> env;
  if (spec.env) {
    env = *spec.env;
  } else {
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  }
  env.insert(env.end(), spec.extra_env.begin(), spec.extra_env.end());
  std::vector<char*> argp = pointers(argv);
  std::vector<char*> envp = pointers(env);
  if (spec.out.kind == OutputTo::kFile) out_path_ = spec.out.path;
  if (spec.err.kind == OutputTo::kFile) err_path_ = spec.err.path;

  int child_out = -1, child_err = -1, child_in = -1;
  int report[2] = {-1, -1};  // exec's errno, when it fails
  std::string why;
  bool ok = open_output(spec.out, &child_out, &out_fd_, &why) &&
            open_output(spec.err, &child_err, &err_fd_, &why);
  if (ok && spec.stdin_pipe) {
    int fds[2];
    ok = pipe2(fds, O_CLOEXEC) == 0;
    if (ok) {
      child_in = fds[0];
      in_fd_ = fds[1];
    }
  } else if (ok) {
    child_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ok = child_in >= 0;
  }
  if (!ok && why.empty()) why = std::string("stdin: ") + strerror(errno);
  if (ok && pipe2(report, O_CLOEXEC) != 0) {
    ok = false;
    why = std::string("pipe2: ") + strerror(errno);
  }
  const pid_t parent = getpid();
  if (ok) pid_ = fork();
  if (ok && pid_ == 0) {
    // Only async-signal-safe calls from here: the test may have threads.
    if (spec.dies_with_test) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
    }
    // Started as a shell's job would be, even where the test itself runs
    // with SIGTSTP ignored (under salloc, say): zavare_run's SIGTSTP
    // handling depends on it.
    ::signal(SIGTSTP, SIG_DFL);
    // dup2 clears close-on-exec on the copies only.
    dup2(child_in, STDIN_FILENO);
    dup2(child_out, STDOUT_FILENO);
    dup2(child_err, STDERR_FILENO);
    int e = 0;
    if (!spec.cwd.empty() && chdir(spec.cwd.c_str()) != 0) {
      e = errno;
    } else {
      execve(path.c_str(), argp.data(), envp.data());
      e = errno;
    }
    ssize_t ignored = write(report[1], &e, sizeof e);
    (void)ignored;
    _exit(127);
  }
  if (ok && pid_ < 0) why = std::string("fork: ") + strerror(errno);
  for (int fd : {child_in, child_out, child_err, report[1]}) {
    if (fd >= 0) close(fd);
  }
  if (pid_ > 0) {
    int e = 0;
    ssize_t n;
    while ((n = read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof e)) {
      why = "cannot start " + path + (spec.cwd.empty() ? "" : " in " + spec.cwd) + ": " + strerror(e);
    }
  }
  if (report[0] >= 0) close(report[0]);
  for (int fd : {out_fd_, err_fd_}) {
    if (fd >= 0) fcntl(fd, F_SETFL, O_NONBLOCK);
  }
  if (!why.empty()) {
    ADD_FAILURE() << why;
    if (pid_ > 0) {
      while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
      }
    } else {
      status_ = 127 << 8;
    }
    reaped_ = true;
    reaped_at_ = Clock::now();
    end_ticks_ = boot_ticks_now() + 1;
  }
}

Subprocess::~Subprocess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
  }
  for (int fd : {out_fd_, err_fd_, in_fd_}) {
    if (fd >= 0) close(fd);
  }
}

bool Subprocess::write_stdin(const std::string& bytes) {
  size_t done = 0;
  while (in_fd_ >= 0 && done < bytes.size()) {
    // A child that is gone must not end the test with SIGPIPE.
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    const ssize_t n = write(in_fd_, bytes.data() + done, bytes.size() - done);
    const int e = errno;
    if (n < 0 && e == EPIPE) {
      const timespec none{0, 0};
      sigtimedwait(&pipe_set, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (n < 0 && e == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return in_fd_ >= 0;
}

void Subprocess::close_stdin() {
  if (in_fd_ >= 0) close(in_fd_);
  in_fd_ = -1;
}

void Subprocess::try_reap() {
  if (reaped_ || pid_ <= 0) return;
  if (waitpid(pid_, &status_, WNOHANG) == pid_) {
    reaped_ = true;
    reaped_at_ = Clock::now();
    end_ticks_ = boot_ticks_now() + 1;
    if (out_fd_ < 0 && err_fd_ < 0 && !ended_) ended_ = reaped_at_;
  }
}

void Subprocess::collect(int timeout_ms) {
  pollfd fds[2];
  int* ends[2];
  nfds_t n = 0;
  for (int* end : {&out_fd_, &err_fd_}) {
    if (*end < 0) continue;
    ends[n] = end;
    fds[n++] = pollfd{*end, POLLIN, 0};
  }
  if (n == 0) {
    if (timeout_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeout_ms, 5)));
    return;
  }
  if (poll(fds, n, timeout_ms) <= 0) return;
  for (nfds_t i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    const bool is_err = ends[i] == &err_fd_;
    char buf[65536];
    for (;;) {
      const ssize_t k = read(*ends[i], buf, sizeof buf);
      if (k > 0) {
        if (is_err && !first_err_) first_err_ = Clock::now();
        (is_err ? err_ : out_).append(buf, static_cast<size_t>(k));
        continue;
      }
      if (k < 0 && errno == EINTR) continue;
      if (k < 0 && errno == EAGAIN) break;
      // End of stream; a terminal's master end reads EIO once no process
      // holds the slave.
      close(*ends[i]);
      *ends[i] = -1;
      if (out_fd_ < 0 && err_fd_ < 0) ended_ = Clock::now();
      break;
    }
  }
}

bool Subprocess::settled() {
  try_reap();
  if (!reaped_) return false;
  return (out_fd_ < 0 && err_fd_ < 0) || ms_since(reaped_at_) > kLingerMs;
}

bool Subprocess::wait_until(const std::function<bool()>& pred, int timeout_ms) {
  const Clock::time_point t0 = Clock::now();
  for (;;) {
    if (pred()) return true;
    if (settled()) return pred();
    const int left = timeout_ms - ms_since(t0);
    if (left <= 0) return pred();
    // Once both pipes closed only the reap is awaited: poll for it briefly.
    collect(std::min(left, out_fd_ < 0 && err_fd_ < 0 ? 5 : 20));
  }
}

bool Subprocess::wait_exit(int timeout_ms) {
  if (pid_ <= 0) return reaped_;
  wait_until([this] { return settled(); }, timeout_ms);
  return reaped_;
}

bool Subprocess::wait_err(const std::string& text, int timeout_ms) {
  return wait_until([&] { return err().find(text) != std::string::npos; }, timeout_ms);
}

bool Subprocess::wait_out(const std::string& text, int timeout_ms) {
  return wait_until([&] { return out().find(text) != std::string::npos; }, timeout_ms);
}

bool Subprocess::running() {
  collect(0);
  try_reap();
  return !reaped_;
}

void Subprocess::signal(int sig) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

void Subprocess::kill_and_reap() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  wait_exit(5000);
}

int Subprocess::exit_code() const { return reaped_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

int Subprocess::term_signal() const { return reaped_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }

std::string Subprocess::status_text() const {
  if (!reaped_) return "running";
  if (WIFEXITED(status_)) return "exit " + std::to_string(WEXITSTATUS(status_));
  if (WIFSIGNALED(status_)) return "signal " + std::to_string(WTERMSIG(status_));
  return "status " + std::to_string(status_);
}

double Subprocess::seconds() const { return seconds_between(started_, reaped_ ? reaped_at_ : Clock::now()); }

std::string Subprocess::describe() const {
  // Large jobs print a line per rank: the end of the output tells more.
  auto tail = [](const std::string& t) { return t.size() > 4000 ? "..." + t.substr(t.size() - 4000) : t; };
  return status_text() + " after " + std::to_string(seconds()) + " s\n--- stdout:\n" + tail(out()) +
         "--- stderr:\n" + tail(err());
}

double Subprocess::cpu_seconds() const {
  const std::optional<ProcStat> st = read_proc_stat(pid_);
  return st ? ticks_to_seconds(st->utime + st->stime) : -1;
}

const std::string& Subprocess::out() const {
  if (!out_path_.empty()) read_text(out_path_, &out_);
  return out_;
}

namespace {

// The PMIx server library lists this host's network interfaces when it
// starts, and says so on standard error when one goes before it could ask
// about it (ENODEV). The namespace fixtures of tests running beside this
// one add and remove interfaces all the time; what a test judges is its
// own program's words, so only that line, and only with that errno, is
// left out.
void drop_vanished_interface_lines(std::string* text) {
  static const char* const kTail[] = {"] pmix_ifinit: ioctl(SIOCGIFFLAGS) failed with errno=19",
                                      "] pmix_ifinit: ioctl(SIOCGIFINDEX) failed with errno=19",
                                      "] pmix_ifinit: ioctl(SIOCGIFADDR) failed with errno=19",
                                      "] pmix_ifinit: ioctl(SIOCGIFNETMASK) failed with errno=19",
                                      "] pmix_ifinit: ioctl(SIOCGIFHWADDR) failed with errno=19",
                                      "] pmix_ifinit: ioctl(SIOCGIFMTU) failed with errno=19"};
  if (text->find("pmix_ifinit") == std::string::npos) return;
  std::string kept;
  size_t pos = 0;
  while (pos < text->size()) {
    size_t eol = text->find('\n', pos);
    const size_t end = eol == std::string::npos ? text->size() : eol + 1;
    const std::string line = text->substr(pos, end - pos);
    bool drop = line.size() > 1 && line[0] == '[';
    if (drop) {
      drop = false;
      for (const char* tail : kTail) {
        const std::string t = std::string(tail) + "\n";
        if (line.size() >= t.size() && line.compare(line.size() - t.size(), t.size(), t) == 0) drop = true;
      }
    }
    if (!drop) kept += line;
    pos = end;
  }
  *text = std::move(kept);
}

}  // namespace

const std::string& Subprocess::err() const {
  if (!err_path_.empty()) read_text(err_path_, &err_);
  drop_vanished_interface_lines(&err_);
  return err_;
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

}  // namespace zt
