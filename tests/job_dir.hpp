// The temporary directory a job of rank_program shares with its test: the
// records the ranks write (pid, start time, launch variables), the gate
// files the test creates, and the checks that no process of the job is left.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace e2e {

using Record = std::map<std::string, std::string>;

// A process known by pid and start time, so a reused pid is never mistaken
// for it: it counts as running only if its start time lies in the window.
struct ProcId {
  pid_t pid = 0;
  unsigned long long start_min = 0;
  unsigned long long start_max = 0;
};

// The whole file (opened close-on-exec); false if it cannot be read.
bool read_text(const std::string& path, std::string* text);

// Clock ticks since boot, as /proc/<pid>/stat counts start times.
unsigned long long boot_ticks_now();

// True while the process exists, has not begun to exit (nor is a zombie),
// and started in its window.
bool running(const ProcId& p);

// The processes of `all` still running.
std::vector<ProcId> still_running(const std::vector<ProcId>& all);

// Waits up to timeout_ms for all of them to end; returns those left.
std::vector<ProcId> wait_gone(const std::vector<ProcId>& all, int timeout_ms);

std::string describe(const std::vector<ProcId>& procs);

class JobDir {
 public:
  JobDir();   // a fresh directory under the system's temporary directory
  // Kills every process of its records still running (a test that left
  // them has failed already), then removes the directory.
  ~JobDir();
  JobDir(const JobDir&) = delete;
  JobDir& operator=(const JobDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  bool exists(const std::string& name) const;
  void touch(const std::string& name) const;

  // The key=value record DIR/<name>; empty when it does not exist (yet).
  Record record(const std::string& name) const;
  // How many of DIR/<prefix>.0 .. DIR/<prefix>.<n-1> exist.
  int count(const std::string& prefix, int n) const;
  // The processes of every rank.* and child.* record written so far.
  std::vector<ProcId> processes() const;

 private:
  std::string path_;
};

}  // namespace e2e
