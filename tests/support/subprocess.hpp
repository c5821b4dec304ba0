// A program run as a child of the test: its standard output and error
// collected from pipes, a pseudo-terminal or files, its standard input fed
// from a pipe or /dev/null, its end awaited with a bound, and a guard that
// kills and reaps it (by pid) if a test leaves it running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zt {

using Clock = std::chrono::steady_clock;

// Seconds from a to b.
double seconds_between(Clock::time_point a, Clock::time_point b);

// A bare program name as PATH finds it (looked up before a fork); a name
// with a slash, or one PATH does not have, as it is.
std::string find_on_path(const std::string& program);

// A program of the build tree, e.g. bin("launcher/zavare_run").
std::string bin(const std::string& relative);

// Where one of the child's output streams goes.
struct OutputTo {
  enum Kind { kPipe, kTerminal, kFile } kind = kPipe;
  std::string path;  // kFile: created or truncated

  static OutputTo pipe() { return {}; }
  // A pseudo-terminal: the child sees a terminal, the test reads its master.
  static OutputTo terminal() { return {kTerminal, {}}; }
  static OutputTo file(std::string p) { return {kFile, std::move(p)}; }
};

struct SpawnSpec {
  std::vector<std::string> argv;
  std::string path;  // the program; empty: argv[0]
  // Exactly this environment; without it the test's own, plus extra_env.
  std::optional<std::vector<std::string>> env;
  std::vector<std::string> extra_env;
  std::string cwd;             // empty: the test's own
  bool stdin_pipe = false;     // else /dev/null
  OutputTo out;
  OutputTo err;
  bool dies_with_test = false;  // SIGKILL when the test process ends
};

class Subprocess {
 public:
  // A program that cannot be started fails the current test and counts as
  // ended with status 127.
  explicit Subprocess(const SpawnSpec& spec);
  // Path, argv and exactly env, output to pipes.
  Subprocess(const std::string& path, const std::vector<std::string>& argv,
             const std::vector<std::string>& env);
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }
  Clock::time_point started() const { return started_; }

  // Standard input, when spec.stdin_pipe; writes never raise SIGPIPE.
  bool write_stdin(const std::string& bytes);
  void close_stdin();

  // Collects output until the child has been reaped and its output has
  // closed, or timeout_ms passed; returns whether it was reaped. Output
  // held open by processes that outlive it is awaited 500 ms at most.
  bool wait_exit(int timeout_ms);
  bool finish(int timeout_ms) { return wait_exit(timeout_ms); }

  // Collects output until pred() holds, the child has ended as above, or
  // timeout_ms passed; returns pred().
  bool wait_until(const std::function<bool()>& pred, int timeout_ms);
  bool wait_err(const std::string& text, int timeout_ms);
  bool wait_out(const std::string& text, int timeout_ms);
  // Collects whatever output arrives within ms (less once it has ended).
  void pump(int ms) { wait_until([] { return false; }, ms); }

  // True while the child has not been reaped; collects pending output.
  bool running();
  void signal(int sig);
  // SIGKILL, reap, and take what it wrote before it died.
  void kill_and_reap();

  bool reaped() const { return reaped_; }
  int wait_status() const { return status_; }
  int exit_code() const;    // -1 unless it exited
  int term_signal() const;  // 0 unless a signal ended it
  // "exit 1", "signal 9" or "running".
  std::string status_text() const;
  // The status, the run time and the ends of both outputs, for assertion
  // messages.
  std::string describe() const;
  // From start to the reap (or to now).
  double seconds() const;
  // Clock ticks since boot (as /proc/<pid>/stat counts them) when it
  // started and when it was seen reaped: every process it started began in
  // between.
  unsigned long long start_ticks() const { return start_ticks_; }
  unsigned long long end_ticks() const { return end_ticks_; }
  Clock::time_point reaped_at() const { return reaped_at_; }
  // utime + stime so far in seconds; -1 if unknown.
  double cpu_seconds() const;

  // Output so far; an output sent to a file is read from it.
  const std::string& out() const;
  const std::string& err() const;
  std::optional<Clock::time_point> first_err() const { return first_err_; }
  // When both output pipes closed: the moment the child ended, as near as
  // the test sees it.
  std::optional<Clock::time_point> ended() const { return ended_; }

 private:
  void start(const SpawnSpec& spec);
  void collect(int timeout_ms);
  void try_reap();
  bool settled();

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int in_fd_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  std::string out_path_;
  std::string err_path_;
  Clock::time_point started_;
  Clock::time_point reaped_at_;
  unsigned long long start_ticks_ = 0;
  unsigned long long end_ticks_ = 0;
  mutable std::string out_;
  mutable std::string err_;
  std::optional<Clock::time_point> first_err_;
  std::optional<Clock::time_point> ended_;
};

// Lines of text that contain `needle`, and lines that are exactly `line`.
int count_lines_with(const std::string& text, const std::string& needle);
int count_lines_equal(const std::string& text, const std::string& line);

}  // namespace zt
