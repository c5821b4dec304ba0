#include "rsh_bootstrap.hpp"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include <stdexcept>

#include "fd_flags.hpp"
#include "shell_quote.hpp"

namespace zr {

std::string make_job_secret() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(std::string("getrandom: ") + strerror(errno));
    got += static_cast<size_t>(n);
  }
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

std::string own_executable() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  return std::string(path, static_cast<size_t>(n));
}

std::string agent_next_to(const std::string& executable) {
  const size_t slash = executable.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : executable.substr(0, slash);
  return (dir.empty() ? "" : dir) + "/zavare_agent";
}

std::vector<std::string> rsh_agent_argv(const std::vector<std::string>& rsh,
                                        const std::string& host, const std::string& agent_path,
                                        const std::string& connect_to) {
  std::vector<std::string> argv = rsh;
  argv.push_back(host);
  argv.push_back(shell_command_line({agent_path, "--connect", connect_to, "--host", host}));
  return argv;
}

RshBootstrap::RshBootstrap(EventLoop& loop, Spawn spawn, OutputFn output)
    : loop_(loop), spawn_(std::move(spawn)), output_(std::move(output)) {}

RshBootstrap::~RshBootstrap() {
  for (Shell& s : shells_) {
    close_output(s);
    if (s.in_fd >= 0) close(s.in_fd);
  }
}

std::string RshBootstrap::start(int host, const std::vector<std::string>& argv,
                                const std::string& secret) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return std::string("pipe2: ") + strerror(errno);
  if (pipe2(out, O_CLOEXEC) != 0) {
    const int err = errno;
    close(in[0]);
    close(in[1]);
    return std::string("pipe2: ") + strerror(err);
  }
  if (set_nonblocking(out[0]) != 0) {
    const int err = errno;
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    return std::string("fcntl: ") + strerror(err);
  }
  // An empty pipe takes one short line without blocking.
  const std::string line = secret + "\n";
  const bool written = write(in[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
  const pid_t pid = written ? spawn_(argv, in[0], out[1], out[1]) : -1;
  const int err = errno;
  close(in[0]);
  close(out[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    return std::string(written ? "fork: " : "write: ") + strerror(err);
  }
  Shell s;
  s.host = host;
  s.pid = pid;
  s.in_fd = in[1];
  s.out_fd = out[0];
  s.running = true;
  shells_.push_back(s);
  ++running_;
  const size_t i = shells_.size() - 1;
  loop_.watch(s.out_fd, EPOLLIN, [this, i](uint32_t) { read_output(i); });
  return "";
}

void RshBootstrap::read_output(size_t i) {
  Shell& s = shells_[i];
  char buf[4096];
  std::string text;
  const ssize_t n = read(s.out_fd, buf, sizeof buf);
  if (n > 0) {
    lines_.feed(s.host, 1, reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(n), &text);
  } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
    close_output(s);
    return;
  }
  if (!text.empty()) output_(s.host, text);
}

void RshBootstrap::close_output(Shell& s) {
  if (s.out_fd < 0) return;
  std::string rest;
  lines_.end_of_stream(s.host, 1, &rest);
  if (!rest.empty()) {
    if (rest.back() != '\n') rest += '\n';
    output_(s.host, rest);
  }
  loop_.unwatch(s.out_fd);
  close(s.out_fd);
  s.out_fd = -1;
}

bool RshBootstrap::exited(pid_t pid, int* host) {
  for (Shell& s : shells_) {
    if (s.pid != pid || !s.running) continue;
    s.running = false;
    --running_;
    // Whatever it said last comes before the news of its end.
    while (s.out_fd >= 0) {
      char buf[4096];
      const ssize_t n = read(s.out_fd, buf, sizeof buf);
      if (n <= 0) {
        close_output(s);
        break;
      }
      std::string text;
      lines_.feed(s.host, 1, reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(n), &text);
      if (!text.empty()) output_(s.host, text);
    }
    *host = s.host;
    return true;
  }
  return false;
}

void RshBootstrap::close_input(int host) {
  for (Shell& s : shells_) {
    if (s.host != host || s.in_fd < 0) continue;
    close(s.in_fd);
    s.in_fd = -1;
  }
}

void RshBootstrap::close_inputs() {
  for (Shell& s : shells_) {
    if (s.in_fd >= 0) close(s.in_fd);
    s.in_fd = -1;
  }
}

void RshBootstrap::signal_all(int sig) {
  for (const Shell& s : shells_) {
    if (s.running) killpg(s.pid, sig);
  }
}

pid_t RshBootstrap::pid(int host) const {
  for (const Shell& s : shells_) {
    if (s.host == host) return s.pid;
  }
  return 0;
}

}  // namespace zr
