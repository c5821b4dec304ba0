// A zavare_run job started by a stress test, with every process of the job
// accounted for.
//
// The test process makes itself a child subreaper, so that a rank outlives
// its launcher only by becoming a child of the test: after the launcher has
// ended, "left" means a live process whose parent is the test. Nothing is
// matched by name. The launcher's standard output and error go to files in
// the job's own temporary directory, which the ranks may use too.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "launcher_run.hpp"

namespace zt {

class JobUnderTest {
 public:
  // Call once per test process, before the first job.
  static void become_subreaper();

  // Starts zavare_run with these arguments; "{dir}" in any of them stands
  // for the job's directory, where `files` (name, contents) are written
  // first.
  explicit JobUnderTest(const std::vector<std::string>& launcher_args,
                        const std::vector<std::pair<std::string, std::string>>& files = {});
  // Kills whatever of the job is still running and removes the directory.
  ~JobUnderTest();
  JobUnderTest(const JobUnderTest&) = delete;
  JobUnderTest& operator=(const JobUnderTest&) = delete;

  const std::string& dir() const { return dir_; }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }
  pid_t launcher_pid() const { return run_ ? run_->pid() : -1; }

  // Waits up to timeout_ms for DIR/name to exist, but no longer than the
  // launcher runs: once it has ended (and been reaped) the answer is final.
  bool wait_for_file(const std::string& name, int timeout_ms);
  std::string read_file(const std::string& name) const;

  // Waits up to timeout_ms for the launcher to end and reaps it.
  bool wait_end(int timeout_ms);
  bool ended() const { return run_ && run_->reaped(); }
  int wait_status() const { return run_ ? run_->wait_status() : 0; }
  double seconds_to_end() const { return run_ ? run_->seconds() : 0; }
  double end_time() const;  // on now_seconds()'s clock

  std::string out() const { return read_file("launcher.out"); }
  std::string err() const { return read_file("launcher.err"); }
  std::string describe() const { return run_ ? run_->describe() : "not started"; }

  // Processes of the job still alive once the launcher has ended, after
  // waiting up to timeout_ms for them to go; zombies are reaped on the way.
  std::vector<pid_t> left_after(int timeout_ms);

 private:
  std::string dir_;
  std::unique_ptr<LauncherRun> run_;
};

// The test's monotonic clock in seconds.
double now_seconds();

}  // namespace zt
