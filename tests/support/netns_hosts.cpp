#include "netns_hosts.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "subprocess.hpp"

extern char** environ;

namespace zt {

namespace {

constexpr int kCommandMs = 30000;

std::string script() { return std::string(ZAVARE_SOURCE_DIR) + "/tests/support/netns_hosts.sh"; }

struct Ran {
  int code = -1;
  std::string output;  // standard output, then standard error
};

Ran run(const std::vector<std::string>& argv) {
  SpawnSpec spec;
  spec.argv = argv;
  Subprocess p(spec);
  if (!p.wait_exit(kCommandMs)) {
    p.kill_and_reap();
    return {-1, "timed out"};
  }
  return {p.exit_code(), p.out() + p.err()};
}

unsigned long long namespace_inode(const std::string& ns) {
  struct stat st;
  return stat(("/run/netns/" + ns).c_str(), &st) == 0 ? static_cast<unsigned long long>(st.st_ino) : 0;
}

std::atomic<int> fixtures_made{0};

}  // namespace

std::string fake_rsh_path() { return bin("tests/support/fake_rsh"); }

std::string fake_rsh(const std::string& options) {
  return fake_rsh_path() + (options.empty() ? "" : " " + options);
}

int count_remote_shells(pid_t launcher, const std::string& rsh_path) {
  return count_children_running(launcher, rsh_path);
}

NetnsHosts::NetnsHosts(int count) : count_(count) {
  prefix_ = "zvn" + std::to_string(getpid()) + "-" + std::to_string(fixtures_made++);
  if (geteuid() != 0) {
    error_ = "network namespaces need root, and this test runs as uid " + std::to_string(geteuid());
  } else if (count < 1 || count > 200) {
    error_ = "cannot make " + std::to_string(count) + " hosts";
  } else {
    run({"/bin/sh", script(), "stale"});
    if (take_subnet() && start_watcher()) {
      const Ran up = run({"/bin/sh", script(), "up", prefix_, net_, std::to_string(count)});
      if (up.code != 0) {
        error_ = "netns_hosts.sh up failed: " + up.output;
      } else {
        start_servers();
      }
    }
  }
  if (!error_.empty()) ADD_FAILURE() << "no namespace hosts: " << error_;
}

NetnsHosts::~NetnsHosts() {
  servers_.clear();
  if (watch_fd_ >= 0) {
    close(watch_fd_);
    // The watcher's output closes when it has removed everything.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kCommandMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{done_fd_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) == 0) {
        ADD_FAILURE() << "namespace hosts " << prefix_ << " not removed within " << kCommandMs << " ms";
        break;
      }
      char buf[256];
      const ssize_t n = read(done_fd_, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
    }
    close(done_fd_);
  } else if (!net_.empty()) {
    run({"/bin/sh", script(), "down", prefix_});
  }
  if (lock_fd_ >= 0) close(lock_fd_);
}

std::string NetnsHosts::server_socket(int k) const { return socket_dir_ + "/h" + std::to_string(k); }

bool NetnsHosts::start_servers() {
  // Named after the prefix, so that the watcher finds it.
  socket_dir_ = "/tmp/" + prefix_;
  if (mkdir(socket_dir_.c_str(), 0700) != 0) {
    error_ = "mkdir " + socket_dir_ + ": " + strerror(errno);
    socket_dir_.clear();
    return false;
  }
  for (int k = 0; k < count_; ++k) {
    SpawnSpec spec;
    spec.argv = enter_host(k);
    spec.argv.push_back(fake_rsh_path());
    spec.argv.push_back("--serve");
    spec.argv.push_back(server_socket(k));
    spec.dies_with_test = true;
    servers_.push_back(std::make_unique<Subprocess>(spec));
  }
  for (int k = 0; k < count_; ++k) {
    Subprocess& server = *servers_[static_cast<size_t>(k)];
    if (!server.wait_until([&] { return access(server_socket(k).c_str(), F_OK) == 0; }, kCommandMs)) {
      error_ = "the fake_rsh server of " + address(k) + " did not start (" + server.status_text() +
               "): " + server.err();
      return false;
    }
  }
  return true;
}

bool NetnsHosts::take_subnet() {
  const std::string used = run({"ip", "-4", "-o", "addr", "show"}).output + run({"ip", "-4", "route", "show", "table", "all"}).output;
  for (int x = 1; x <= 254; ++x) {
    const std::string net = "10.78." + std::to_string(x);
    if (used.find(net + ".") != std::string::npos) continue;
    const std::string lock = "/tmp/zavare-netns-" + net + ".lock";
    const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      error_ = "open " + lock + ": " + strerror(errno);
      return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      lock_fd_ = fd;
      net_ = net;
      return true;
    }
    close(fd);
  }
  error_ = "every /24 of 10.78.0.0/16 is in use";
  return false;
}

bool NetnsHosts::start_watcher() {
  int cmd[2], done[2];
  if (pipe2(cmd, O_CLOEXEC) != 0) {
    error_ = std::string("pipe2: ") + strerror(errno);
    return false;
  }
  if (pipe2(done, O_CLOEXEC) != 0) {
    error_ = std::string("pipe2: ") + strerror(errno);
    close(cmd[0]);
    close(cmd[1]);
    return false;
  }
  std::string sh = "/bin/sh", path = script(), verb = "watch", prefix = prefix_;
  char* argv[] = {sh.data(), path.data(), verb.data(), prefix.data(), nullptr};
  // Twice forked into a session of its own, so that nothing that ends the
  // test and its children (a time limit, a signal to the group) ends it.
  const pid_t first = fork();
  if (first == 0) {
    setsid();
    if (fork() == 0) {
      dup2(cmd[0], STDIN_FILENO);
      dup2(done[1], STDOUT_FILENO);
      const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (null_fd >= 0) dup2(null_fd, STDERR_FILENO);
      execve(argv[0], argv, environ);
    }
    _exit(0);
  }
  const int fork_errno = errno;
  close(cmd[0]);
  close(done[1]);
  if (first < 0) {
    error_ = std::string("fork: ") + strerror(fork_errno);
    close(cmd[1]);
    close(done[0]);
    return false;
  }
  while (waitpid(first, nullptr, 0) < 0 && errno == EINTR) {
  }
  watch_fd_ = cmd[1];
  done_fd_ = done[0];
  return true;
}

std::string NetnsHosts::address(int k) const { return net_ + "." + std::to_string(11 + k); }

std::string NetnsHosts::launcher_address() const { return net_ + ".1"; }
std::string NetnsHosts::subnet() const { return net_ + ".0/24"; }

std::string NetnsHosts::hosts(int slots) const {
  std::string s;
  for (int k = 0; k < count_; ++k) s += (k ? "," : "") + address(k) + ":" + std::to_string(slots);
  return s;
}

std::string NetnsHosts::ns(int k) const { return prefix_ + "h" + std::to_string(k); }

std::string NetnsHosts::link(int k) const { return prefix_ + "h" + std::to_string(k); }

std::string NetnsHosts::rsh(const std::string& options) const {
  std::string s;
  for (int k = 0; k < count_; ++k) s += (k ? " " : "") + std::string("--via ") + address(k) + "=" + server_socket(k);
  return fake_rsh(options.empty() ? s : s + " " + options);
}

std::vector<std::string> NetnsHosts::enter(int k) const { return {"ip", "netns", "exec", ns(k)}; }

std::vector<std::string> NetnsHosts::enter_host(int k) const {
  std::vector<std::string> argv = enter(k);
  for (const char* w : {"unshare", "--uts", "--", "sh", "-c", "hostname \"$0\" && exec \"$@\""}) {
    argv.push_back(w);
  }
  argv.push_back(ns(k));
  return argv;
}

std::vector<ProcStat> NetnsHosts::processes(int k, const std::vector<pid_t>& except) const {
  std::vector<ProcStat> out;
  const pid_t server = k < static_cast<int>(servers_.size()) ? servers_[static_cast<size_t>(k)]->pid() : -1;
  for (const ProcStat& p : processes_in_net_namespace(namespace_inode(ns(k)))) {
    if (p.pid != server && std::find(except.begin(), except.end(), p.pid) == except.end()) out.push_back(p);
  }
  return out;
}

std::vector<ProcStat> NetnsHosts::left_after(int k, int timeout_ms, const std::vector<pid_t>& except) const {
  return wait_none_left([&] { return processes(k, except); }, timeout_ms);
}

::testing::AssertionResult NetnsHosts::all_empty_after(int timeout_ms, const std::vector<pid_t>& except) const {
  std::string left_on;
  for (int k = 0; k < size(); ++k) {
    const std::vector<ProcStat> left = left_after(k, timeout_ms, except);
    if (!left.empty()) left_on += "left on " + address(k) + ": " + describe(left) + "\n";
  }
  if (left_on.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << left_on;
}

bool NetnsHosts::cut(int k) const {
  const Ran r = run({"ip", "link", "set", link(k), "down"});
  if (r.code != 0) ADD_FAILURE() << "cannot cut " << link(k) << ": " << r.output;
  return r.code == 0;
}

}  // namespace zt
