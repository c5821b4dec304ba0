// Processes as /proc shows them: one reader of /proc/<pid>/stat, processes
// known by pid and start time (so a reused pid is never mistaken for one of
// the job's), and listings by parent or by network namespace. Nothing is
// matched by name.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zt {

struct ProcStat {
  pid_t pid = 0;
  std::string comm;  // the kernel's short name, without the parentheses
  char state = 0;    // R, S, D, Z, T, X ...
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  unsigned long flags = 0;
  unsigned long long utime = 0;  // clock ticks
  unsigned long long stime = 0;
  unsigned long long start = 0;  // clock ticks since boot
};

// Empty once the process is gone.
std::optional<ProcStat> read_proc_stat(pid_t pid);
// Every process id now in /proc.
std::vector<pid_t> all_pids();
// The command line with blanks between the words; "" when gone.
std::string command_line(pid_t pid);
// Where /proc/<pid>/exe points; "" when gone or unreadable.
std::string executable(pid_t pid);

// Clock ticks since boot, as /proc/<pid>/stat counts start times.
unsigned long long boot_ticks_now();
double ticks_to_seconds(unsigned long long ticks);

// A process known by pid and start time: it counts as running only if its
// start time lies in the window.
struct ProcId {
  pid_t pid = 0;
  unsigned long long start_min = 0;
  unsigned long long start_max = 0;
};

// True while the process exists, has not begun to exit (nor is a zombie),
// and started in its window.
bool running(const ProcId& p);
std::vector<ProcId> still_running(const std::vector<ProcId>& all);
// Waits up to timeout_ms for all of them to end; returns those left.
std::vector<ProcId> wait_gone(const std::vector<ProcId>& all, int timeout_ms);
// "pid 12 (cmd line) pid 13 (...)", for assertion messages.
std::string describe(const std::vector<ProcId>& procs);
std::string describe(const std::vector<ProcStat>& procs);

// Asks list() every poll_ms until it names no process or timeout_ms
// passed; returns its last answer.
std::vector<ProcStat> wait_none_left(const std::function<std::vector<ProcStat>()>& list, int timeout_ms,
                                     int poll_ms = 20);

// Processes whose parent is `parent`, zombies included (state 'Z').
std::vector<ProcStat> children_of(pid_t parent);
// Live children of `parent` running the program at exe_path.
int count_children_running(pid_t parent, const std::string& exe_path);
// Live processes running the program at exe_path that have `ancestor`
// somewhere above them, however many processes lie in between.
std::vector<pid_t> descendants_running(pid_t ancestor, const std::string& exe_path);

// The network namespace a process is in, as an inode number; 0 when gone.
unsigned long long net_namespace_of(pid_t pid);
// Processes in the network namespace with that inode, zombies left out.
std::vector<ProcStat> processes_in_net_namespace(unsigned long long inode);
// Processes whose environment, as they were started, holds exactly the
// entry NAME=VALUE; zombies left out.
std::vector<ProcStat> processes_with_environment(const std::string& entry);

}  // namespace zt
