#include "job_under_test.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace stress {

namespace {

void sleep_ms(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// Live (not zombie) children of this process; zombies are reaped.
std::vector<pid_t> live_children() {
  std::vector<pid_t> live;
  const pid_t self = getpid();
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return live;
  while (dirent* e = readdir(proc)) {
    char* end;
    const long pid = strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    // Plain reads: the process may go at any moment, and a stream would
    // throw on the failed read.
    const int fd =
        open(("/proc/" + std::string(e->d_name) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[1024];
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) continue;
    const std::string text(buf, static_cast<size_t>(n));
    const size_t paren = text.rfind(')');
    if (paren == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (sscanf(text.c_str() + paren + 1, " %c %ld", &state, &ppid) != 2 || ppid != self) continue;
    if (state == 'Z') {
      waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG);
    } else {
      live.push_back(static_cast<pid_t>(pid));
    }
  }
  closedir(proc);
  return live;
}

}  // namespace

std::string build_path(const std::string& relative) {
  return std::string(ZAVARE_BIN_DIR) + "/" + relative;
}

double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void JobUnderTest::become_subreaper() {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    ADD_FAILURE() << "prctl(PR_SET_CHILD_SUBREAPER): " << strerror(errno);
  }
}

JobUnderTest::JobUnderTest(const std::vector<std::string>& launcher_args,
                           const std::vector<std::pair<std::string, std::string>>& files) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/zavare-stress-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << strerror(errno);
    return;
  }
  dir_ = pattern;
  for (const auto& [name, contents] : files) {
    std::ofstream f(file(name), std::ios::binary);
    f << contents;
  }
  std::vector<std::string> argv{build_path("launcher/zavare_run")};
  for (std::string a : launcher_args) {
    for (size_t at; (at = a.find("{dir}")) != std::string::npos;) a.replace(at, 5, dir_);
    argv.push_back(a);
  }
  std::vector<char*> argp;
  for (std::string& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  const std::string out = file("launcher.out");
  const std::string err = file("launcher.err");

  start_s_ = now_seconds();
  pid_ = fork();
  if (pid_ == 0) {
    int in_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in_fd < 0 || out_fd < 0 || err_fd < 0) _exit(126);
    dup2(in_fd, STDIN_FILENO);
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    execve(argp[0], argp.data(), environ);
    _exit(127);
  }
  if (pid_ < 0) ADD_FAILURE() << "fork: " << strerror(errno);
}

JobUnderTest::~JobUnderTest() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // Whatever is left is the job's, and this test's to end.
  for (int round = 0; round < 50; ++round) {
    std::vector<pid_t> left = live_children();
    if (left.empty()) break;
    for (pid_t p : left) kill(p, SIGKILL);
    sleep_ms(20);
  }
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

bool JobUnderTest::wait_for_file(const std::string& name, int timeout_ms) const {
  for (int waited = 0;; waited += 5) {
    if (access(file(name).c_str(), F_OK) == 0) return true;
    if (waited >= timeout_ms) return false;
    sleep_ms(5);
  }
}

std::string JobUnderTest::read_file(const std::string& name) const {
  std::ifstream in(file(name));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool JobUnderTest::wait_end(int timeout_ms) {
  if (reaped_) return true;
  for (int waited = 0;; waited += 5) {
    pid_t got = waitpid(pid_, &status_, WNOHANG);
    if (got == pid_) {
      reaped_ = true;
      end_s_ = now_seconds();
      return true;
    }
    if (waited >= timeout_ms) return false;
    sleep_ms(5);
  }
}

std::string JobUnderTest::describe() const {
  std::string how = !reaped_               ? "running"
                    : WIFSIGNALED(status_) ? "signal " + std::to_string(WTERMSIG(status_))
                                           : "exit " + std::to_string(WEXITSTATUS(status_));
  return "launcher: " + how + "\nstderr:\n" + err();
}

std::vector<pid_t> JobUnderTest::left_after(int timeout_ms) {
  std::vector<pid_t> left;
  for (int waited = 0;; waited += 10) {
    left = live_children();
    if (left.empty() || waited >= timeout_ms) return left;
    sleep_ms(10);
  }
}

}  // namespace stress
