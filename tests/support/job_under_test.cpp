#include "job_under_test.hpp"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "job_dir.hpp"
#include "proc_stat.hpp"
#include "text_file.hpp"

namespace zt {

namespace {

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Live (not zombie) children of this process; zombies are reaped.
std::vector<pid_t> live_children() {
  std::vector<pid_t> live;
  for (const ProcStat& c : children_of(getpid())) {
    if (c.state == 'Z') {
      waitpid(c.pid, nullptr, WNOHANG);
    } else {
      live.push_back(c.pid);
    }
  }
  return live;
}

}  // namespace

double now_seconds() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

void JobUnderTest::become_subreaper() {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    ADD_FAILURE() << "prctl(PR_SET_CHILD_SUBREAPER): " << strerror(errno);
  }
}

JobUnderTest::JobUnderTest(const std::vector<std::string>& launcher_args,
                           const std::vector<std::pair<std::string, std::string>>& files)
    : dir_(make_temp_dir("zavare-stress")) {
  if (dir_.empty()) return;
  for (const auto& [name, contents] : files) {
    if (!write_text(file(name), contents)) ADD_FAILURE() << "cannot write " << file(name);
  }
  std::vector<std::string> args;
  for (std::string a : launcher_args) {
    for (size_t at; (at = a.find("{dir}")) != std::string::npos;) a.replace(at, 5, dir_);
    args.push_back(a);
  }
  RunSetup setup;
  setup.out_file = file("launcher.out");
  setup.err_file = file("launcher.err");
  run_ = std::make_unique<LauncherRun>(args, setup);
}

JobUnderTest::~JobUnderTest() {
  run_.reset();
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

bool JobUnderTest::wait_for_file(const std::string& name, int timeout_ms) {
  const std::string path = file(name);
  const auto there = [&path] { return access(path.c_str(), F_OK) == 0; };
  return run_ ? run_->wait_until(there, timeout_ms) : there();
}

std::string JobUnderTest::read_file(const std::string& name) const { return read_text(file(name)); }

bool JobUnderTest::wait_end(int timeout_ms) { return run_ && run_->wait_exit(timeout_ms); }

double JobUnderTest::end_time() const {
  return run_ && run_->reaped() ? std::chrono::duration<double>(run_->reaped_at().time_since_epoch()).count()
                                : now_seconds();
}

std::vector<pid_t> JobUnderTest::left_after(int timeout_ms) {
  std::vector<pid_t> left;
  for (int waited = 0;; waited += 10) {
    left = live_children();
    if (left.empty() || waited >= timeout_ms) return left;
    sleep_ms(10);
  }
}

}  // namespace zt
