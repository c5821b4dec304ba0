#include "proc_stat.hpp"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "text_file.hpp"

namespace zt {

namespace {

constexpr unsigned long kPfExiting = 0x4;  // the kernel's PF_EXITING

}  // namespace

std::optional<ProcStat> read_proc_stat(pid_t pid) {
  std::string text;
  if (pid <= 0 || !read_text("/proc/" + std::to_string(pid) + "/stat", &text)) return std::nullopt;
  // "pid (comm) S ppid ..." where comm may hold blanks and parentheses.
  const size_t open = text.find('(');
  const size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcStat st;
  st.pid = pid;
  st.comm = text.substr(open + 1, close - open - 1);
  std::istringstream fields(text.substr(close + 1));
  long ppid = 0, pgrp = 0, session = 0;
  std::string skip;
  // Fields 3 to 22 of proc(5): state ppid pgrp session tty_nr tpgid flags
  // minflt cminflt majflt cmajflt utime stime cutime cstime priority nice
  // num_threads itrealvalue starttime.
  fields >> st.state >> ppid >> pgrp >> session >> skip >> skip >> st.flags;
  for (int i = 10; i <= 13; ++i) fields >> skip;
  fields >> st.utime >> st.stime;
  for (int i = 16; i <= 21; ++i) fields >> skip;
  fields >> st.start;
  if (!fields) return std::nullopt;
  st.ppid = static_cast<pid_t>(ppid);
  st.pgrp = static_cast<pid_t>(pgrp);
  st.session = static_cast<pid_t>(session);
  return st;
}

std::vector<pid_t> all_pids() {
  std::vector<pid_t> out;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = readdir(proc)) {
    char* end;
    const long pid = strtol(e->d_name, &end, 10);
    if (*end == '\0' && pid > 0) out.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return out;
}

std::string command_line(pid_t pid) {
  std::string cmd;
  read_text("/proc/" + std::to_string(pid) + "/cmdline", &cmd);
  while (!cmd.empty() && cmd.back() == '\0') cmd.pop_back();
  for (char& c : cmd) {
    if (c == '\0') c = ' ';
  }
  return cmd;
}

std::string executable(pid_t pid) {
  char buf[4096];
  const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

unsigned long long boot_ticks_now() {
  timespec ts;
  clock_gettime(CLOCK_BOOTTIME, &ts);
  const unsigned long long hz = static_cast<unsigned long long>(sysconf(_SC_CLK_TCK));
  return static_cast<unsigned long long>(ts.tv_sec) * hz +
         static_cast<unsigned long long>(ts.tv_nsec) * hz / 1000000000ull;
}

double ticks_to_seconds(unsigned long long ticks) {
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool running(const ProcId& p) {
  const std::optional<ProcStat> st = read_proc_stat(p.pid);
  if (!st) return false;
  // A zombie, or a process already inside the kernel's exit path (it was
  // killed and never runs again), is no longer running.
  if (st->state == 'Z' || st->state == 'X' || (st->flags & kPfExiting) != 0) return false;
  return st->start >= p.start_min && st->start <= p.start_max;
}

std::vector<ProcId> still_running(const std::vector<ProcId>& all) {
  std::vector<ProcId> left;
  for (const ProcId& p : all) {
    if (running(p)) left.push_back(p);
  }
  return left;
}

std::vector<ProcId> wait_gone(const std::vector<ProcId>& all, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::vector<ProcId> left = still_running(all);
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    left = still_running(left);
  }
  return left;
}

std::vector<ProcStat> wait_none_left(const std::function<std::vector<ProcStat>()>& list, int timeout_ms,
                                     int poll_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::vector<ProcStat> left = list();
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
    left = list();
  }
  return left;
}

std::string describe(const std::vector<ProcId>& procs) {
  std::string s;
  for (const ProcId& p : procs) s += "pid " + std::to_string(p.pid) + " (" + command_line(p.pid) + ") ";
  return s;
}

std::string describe(const std::vector<ProcStat>& procs) {
  std::string s;
  for (const ProcStat& p : procs) s += "pid " + std::to_string(p.pid) + " (" + command_line(p.pid) + ") ";
  return s;
}

std::vector<ProcStat> children_of(pid_t parent) {
  std::vector<ProcStat> out;
  for (pid_t pid : all_pids()) {
    std::optional<ProcStat> st = read_proc_stat(pid);
    if (st && st->ppid == parent) out.push_back(*st);
  }
  return out;
}

namespace {

// /proc names the executable by its real path.
std::string real_path(const std::string& path) {
  char real[PATH_MAX];
  return realpath(path.c_str(), real) != nullptr ? real : path;
}

}  // namespace

int count_children_running(pid_t parent, const std::string& exe_path) {
  const std::string wanted = real_path(exe_path);
  int n = 0;
  for (const ProcStat& c : children_of(parent)) {
    if (c.state != 'Z' && executable(c.pid) == wanted) ++n;
  }
  return n;
}

std::vector<pid_t> descendants_running(pid_t ancestor, const std::string& exe_path) {
  const std::string wanted = real_path(exe_path);
  std::vector<pid_t> out;
  for (pid_t pid : all_pids()) {
    if (executable(pid) != wanted) continue;
    const std::optional<ProcStat> self = read_proc_stat(pid);
    if (!self || self->state == 'Z') continue;
    for (pid_t up = self->ppid; up > 1;) {
      if (up == ancestor) {
        out.push_back(pid);
        break;
      }
      const std::optional<ProcStat> st = read_proc_stat(up);
      if (!st) break;
      up = st->ppid;
    }
  }
  return out;
}

unsigned long long net_namespace_of(pid_t pid) {
  struct stat st;
  if (stat(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), &st) != 0) return 0;
  return static_cast<unsigned long long>(st.st_ino);
}

std::vector<ProcStat> processes_in_net_namespace(unsigned long long inode) {
  std::vector<ProcStat> out;
  if (inode == 0) return out;
  for (pid_t pid : all_pids()) {
    if (net_namespace_of(pid) != inode) continue;
    std::optional<ProcStat> st = read_proc_stat(pid);
    if (st && st->state != 'Z' && st->state != 'X') out.push_back(*st);
  }
  return out;
}

std::vector<ProcStat> processes_with_environment(const std::string& entry) {
  std::vector<ProcStat> out;
  // Entries end in NUL: a whole one lies between two, the first as well.
  const std::string wanted = '\0' + entry + '\0';
  for (pid_t pid : all_pids()) {
    std::string env;
    if (!read_text("/proc/" + std::to_string(pid) + "/environ", &env)) continue;
    if (('\0' + env).find(wanted) == std::string::npos) continue;
    std::optional<ProcStat> st = read_proc_stat(pid);
    if (st && st->state != 'Z' && st->state != 'X') out.push_back(*st);
  }
  return out;
}

}  // namespace zt
