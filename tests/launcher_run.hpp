// One run of zavare_run as a child of the test: its standard output and
// error collected, its end awaited with a bound, and a guard that kills and
// reaps it if a test leaves it running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace e2e {

using Clock = std::chrono::steady_clock;

// A program of the build tree, e.g. bin("launcher/zavare_run").
std::string bin(const std::string& relative);

struct RunSetup {
  std::string cwd;                     // empty: the test's own
  std::vector<std::string> extra_env;  // NAME=VALUE added to the test's environment
  bool stderr_terminal = false;        // standard error on a pseudo-terminal
};

class LauncherRun {
 public:
  // Starts zavare_run with these arguments. The launcher dies with the test
  // (parent-death signal), and its ranks with it.
  explicit LauncherRun(const std::vector<std::string>& args, const RunSetup& setup = {});
  ~LauncherRun();
  LauncherRun(const LauncherRun&) = delete;
  LauncherRun& operator=(const LauncherRun&) = delete;

  pid_t pid() const { return pid_; }

  // Collects output until the launcher has ended or timeout_ms passed;
  // returns whether it ended. Output still held open by processes that
  // outlive it is collected for a short while only.
  bool finish(int timeout_ms);

  // Collects output until pred() holds, the launcher ended, or timeout_ms
  // passed; returns pred().
  bool wait_until(const std::function<bool()>& pred, int timeout_ms);
  bool wait_err(const std::string& text, int timeout_ms) {
    return wait_until([&] { return err_.find(text) != std::string::npos; }, timeout_ms);
  }

  void signal(int sig);
  bool ended() const { return reaped_; }
  int exit_code() const;    // -1 unless it exited
  int term_signal() const;  // 0 unless a signal ended it
  double seconds() const;   // from start to its end (or to now)
  // Clock ticks since boot (as /proc/<pid>/stat counts them) when it started
  // and when it was seen ended: every process of its job started in between.
  unsigned long long start_ticks() const { return start_ticks_; }
  unsigned long long end_ticks() const { return end_ticks_; }

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  // The end status and the collected output, for assertion messages.
  std::string describe() const;

 private:
  void collect(int timeout_ms);
  void try_reap();

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  Clock::time_point started_;
  Clock::time_point ended_at_;
  unsigned long long start_ticks_ = 0;
  unsigned long long end_ticks_ = 0;
  std::string out_;
  std::string err_;
};

// Lines of text that contain `needle`, and lines that are exactly `line`.
int count_lines_with(const std::string& text, const std::string& needle);
int count_lines_equal(const std::string& text, const std::string& line);

}  // namespace e2e
