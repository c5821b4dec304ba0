// A program run as a child with an explicit environment: its standard output
// and error captured (with the moment standard error first showed output and
// the moment both closed), and a guard that kills and reaps it if a test
// leaves it running.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zt {

using Clock = std::chrono::steady_clock;

class ChildProcess {
 public:
  // Starts path with argv (argv[0] included) and exactly env; standard
  // input reads /dev/null. Ends the test run with a message if it cannot.
  ChildProcess(const std::string& path, const std::vector<std::string>& argv,
               const std::vector<std::string>& env);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  Clock::time_point started() const { return started_; }

  // Collects output until the child has ended (both pipes closed and the
  // child reaped) or timeout_ms passed. Returns whether it ended; a child
  // still running then is left running.
  bool wait_exit(int timeout_ms);

  // Collects output until pred() holds or timeout_ms passed; returns pred().
  bool wait_until(const std::function<bool()>& pred, int timeout_ms);

  // Collects whatever output arrives within ms.
  void pump(int ms) { wait_until([] { return false; }, ms); }

  // True while the child has not ended; collects pending output.
  bool running();

  // Kills the child (SIGKILL) and reaps it.
  void kill_and_reap();

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  std::optional<Clock::time_point> first_err() const { return first_err_; }
  // When both pipes closed: the moment the child ended, as near as we see it.
  std::optional<Clock::time_point> ended() const { return ended_; }

  int exit_code() const { return reaped_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
  // "exit 1", "signal 9" or "running", for assertion messages.
  std::string describe() const;

  // The child's utime + stime so far in seconds, from /proc; -1 if unknown.
  double cpu_seconds() const;

 private:
  void collect(int timeout_ms);
  void try_reap();

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  Clock::time_point started_;
  std::string out_;
  std::string err_;
  std::optional<Clock::time_point> first_err_;
  std::optional<Clock::time_point> ended_;
};

// Seconds from a to b.
double seconds_between(Clock::time_point a, Clock::time_point b);

}  // namespace zt
