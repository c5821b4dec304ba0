/*
 * Keeps track of a job's processes through the record files its ranks write and through /proc.
 * JobDir turns each record into a ProcId, and running() compares that with the state and start
 * time the kernel reports, so that a reused pid does not count. Waiting and the final clean-up are
 * both built on still_running(). The destructor has to kill before it removes the directory, since
 * the records that name the processes are in it.
 */
#include "job_dir.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace e2e {

// Reads until end of file and never asks for the size, because files under /proc report a size of
// 0. If the file cannot be opened, *text keeps what it held; if a read fails midway, it holds the
// part read so far.
bool read_text(const std::string& path, std::string* text) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text->clear();
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the file and a success; a negative count other than an interrupted read
    // is a failure.
    if (n <= 0) {
      close(fd);
      return n == 0;
    }
    text->append(buf, static_cast<size_t>(n));
  }
}

namespace {

constexpr unsigned long kPfExiting = 0x4;  // the kernel's PF_EXITING

// Fields 3, 9 and 22 of the stat line, counted from 1 as in proc(5).
struct Stat {
  char state = 0;
  unsigned long flags = 0;
  unsigned long long start = 0;
};

// From /proc/<pid>/stat; false if the process is gone.
bool read_stat(pid_t pid, Stat* st) {
  std::string text;
  if (!read_text("/proc/" + std::to_string(pid) + "/stat", &text)) return false;
  // "pid (comm) S ppid ..." where comm may hold blanks and parentheses.
  const size_t paren = text.rfind(')');
  // The search runs from the end, so a program named "a) b" is still cut at the parenthesis that
  // closes the name. What follows starts at field 3.
  if (paren == std::string::npos) return false;
  std::istringstream fields(text.substr(paren + 1));
  std::string field;
  fields >> st->state;
  // Skips the five fields 4 to 8; the extraction in the condition does the work. At i = 9 the test
  // on i fails first, so field 9 is left for flags.
  for (int i = 4; i <= 8 && fields >> field; ++i) {
  }
  fields >> st->flags;
  for (int i = 10; i <= 21 && fields >> field; ++i) {
  }
  // A stream that failed earlier stays failed, so this one test also covers a line that ended too
  // soon.
  return static_cast<bool>(fields >> st->start);
}

}  // namespace

// CLOCK_BOOTTIME goes on counting while the machine is suspended, as the start times in /proc do.
// The nanoseconds are multiplied before the division: at 100 ticks a second, 12.34 s gives 1200 +
// 34 = 1234, while dividing first would lose the 34.
unsigned long long boot_ticks_now() {
  timespec ts;
  clock_gettime(CLOCK_BOOTTIME, &ts);
  const unsigned long long hz = static_cast<unsigned long long>(sysconf(_SC_CLK_TCK));
  return static_cast<unsigned long long>(ts.tv_sec) * hz +
         static_cast<unsigned long long>(ts.tv_nsec) * hz / 1000000000ull;
}

bool running(const ProcId& p) {
  Stat st;
  if (p.pid <= 0 || !read_stat(p.pid, &st)) return false;
  // A zombie, or a process already inside the kernel's exit path (it was
  // killed and never runs again), is no longer running.
  if (st.state == 'Z' || st.state == 'X' || (st.flags & kPfExiting) != 0) return false;
  // Both ends belong to the window; a record's exact start time has start_min equal to start_max.
  return st.start >= p.start_min && st.start <= p.start_max;
}

std::vector<ProcId> still_running(const std::vector<ProcId>& all) {
  std::vector<ProcId> left;
  for (const ProcId& p : all) {
    if (running(p)) left.push_back(p);
  }
  return left;
}

// Looks once before any sleep, so processes already gone cost no wait and a timeout of 0 still
// gives an answer. The last look may come up to one sleep of 20 ms, or a little more, after the
// deadline.
std::vector<ProcId> wait_gone(const std::vector<ProcId>& all, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::vector<ProcId> left = still_running(all);
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Only those left are looked at again; one found gone stays out.
    left = still_running(left);
  }
  return left;
}

// The arguments in cmdline each end with a NUL, turned into a blank here: "sleep", "30" becomes
// "(sleep 30 )". A process already gone shows empty parentheses.
std::string describe(const std::vector<ProcId>& procs) {
  std::string s;
  for (const ProcId& p : procs) {
    std::string cmd;
    read_text("/proc/" + std::to_string(p.pid) + "/cmdline", &cmd);
    for (char& c : cmd) {
      if (c == '\0') c = ' ';
    }
    s += "pid " + std::to_string(p.pid) + " (" + cmd + ") ";
  }
  return s;
}

JobDir::JobDir() {
  const char* tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zavare-e2e-XXXXXX";
  // mkdtemp writes the final name over the X's in place, so path_ is taken from templ only
  // afterwards.
  if (mkdtemp(templ.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << strerror(errno);
  }
  path_ = templ;
}

JobDir::~JobDir() {
  // A test that found processes left behind has said so; they must not
  // outlive it. The start time in each record makes sure of the process.
  for (const ProcId& p : still_running(processes())) kill(p.pid, SIGKILL);
  // With an error code remove_all reports failure without throwing a filesystem error out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

bool JobDir::exists(const std::string& name) const { return access(file(name).c_str(), F_OK) == 0; }

void JobDir::touch(const std::string& name) const {
  // No O_TRUNC: a file that already exists keeps its content.
  int fd = open(file(name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    ADD_FAILURE() << "cannot create " << file(name) << ": " << strerror(errno);
    return;
  }
  close(fd);
}

Record JobDir::record(const std::string& name) const {
  Record r;
  std::string text;
  read_text(file(name), &text);
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first '=', so "A=b=c" gives key "A" and value "b=c". Lines without one are
    // skipped, and a repeated key keeps its last value.
    const size_t eq = line.find('=');
    if (eq != std::string::npos) r[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return r;
}

int JobDir::count(const std::string& prefix, int n) const {
  int found = 0;
  for (int i = 0; i < n; ++i) found += exists(prefix + "." + std::to_string(i)) ? 1 : 0;
  return found;
}

std::vector<ProcId> JobDir::processes() const {
  std::vector<ProcId> out;
  std::error_code ec;
  // With ec, a directory that cannot be opened gives no entries instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(path_, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("rank.", 0) != 0 && name.rfind("child.", 0) != 0) continue;
    if (name.find(".tmp") != std::string::npos) continue;
    const Record r = record(name);
    // Without a start time the pid could belong to another process by now, and the destructor
    // kills what this returns.
    if (r.count("pid") == 0 || r.count("start") == 0) continue;
    ProcId p;
    p.pid = static_cast<pid_t>(std::stol(r.at("pid")));
    p.start_min = p.start_max = std::stoull(r.at("start"));
    out.push_back(p);
  }
  return out;
}

}  // namespace e2e
