#include "rank_spawner.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <linux/close_range.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zr {

namespace {

std::vector<char*> pointers(const std::vector<std::string>& words) {
  std::vector<char*> out;
  out.reserve(words.size() + 1);
  for (const std::string& w : words) out.push_back(const_cast<char*>(w.c_str()));
  out.push_back(nullptr);
  return out;
}

// Low descriptor numbers kept for the child's standard streams while it
// starts: the child copies only the descriptors below `limit`.
struct Slots {
  int out = -1;
  int err = -1;
  int in = -1;
  int keep = -1;  // a descriptor the child keeps across exec under this number
  int null = -1;  // /dev/null, put back into the slots after each start
  int limit = 0;
};
Slots g_slots;
// " on HOST", or empty: read between fork and exec, so fixed storage.
char g_on_host[300] = "";

struct ChildSetup {
  pid_t launcher;
  char* const* argv;
  char* const* envp;
  bool out;  // the slots hold the rank's streams
  bool err;
  bool in;
  bool keep;
  bool session;
  const char* dir;
  const cpu_set_t* affinity;  // computed by the parent: the child only applies it
};

// Formatting by hand: no stdio between fork and exec. One write, so that
// ranks failing together do not interleave their lines.
[[noreturn]] __attribute__((no_sanitize("address"))) void fail_start(const char* what,
                                                                     const char* name) {
  const char* why = strerrordesc_np(errno);  // strerror may allocate
  if (why == nullptr) why = "unknown error";
  char line[1024];
  size_t len = 0;
  const char* parts[] = {"zavare_run: cannot ", what, " '", name, "'", g_on_host, ": ", why};
  for (const char* p : parts) {
    for (; *p != '\0' && len < sizeof line - 1; ++p) line[len++] = *p;
  }
  line[len++] = '\n';
  ssize_t ignored = write(STDERR_FILENO, line, len);
  (void)ignored;
  _exit(127);
}

// Runs in the child between clone and exec, on the launcher's memory and
// (until it unshares it) on its descriptor table: only async-signal-safe
// calls, nothing allocated, nothing returned from. Not instrumented by
// AddressSanitizer: its frames on the child stack would stay poisoned for
// the next child, since this one never returns to clean them.
[[noreturn]] __attribute__((no_sanitize("address"))) void become_rank(const ChildSetup& c) {
  // A table of its own with only the descriptors below the limit: copying
  // the launcher's whole table (a connection and two pipes per rank), and
  // closing it all again at exec, costs every rank more the more ranks
  // started before it.
  if (syscall(SYS_close_range, g_slots.limit, ~0U, CLOSE_RANGE_UNSHARE) != 0 &&
      unshare(CLONE_FILES) != 0) {
    _exit(127);  // never touch the launcher's own descriptors
  }
  char* const* argv = c.argv;
  // A new child leads no group yet, so setsid cannot fail but for lack of
  // resources; the group alone still lets the launcher signal it.
  if (!c.session || setsid() < 0) setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != c.launcher) _exit(127);  // the launcher died before prctl

  sigset_t none;
  sigemptyset(&none);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD}) signal(sig, SIG_DFL);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  if (c.in) {
    dup2(g_slots.in, STDIN_FILENO);
  } else {
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd >= 0) {
      dup2(null_fd, STDIN_FILENO);  // dup2 clears close-on-exec on the copy
      if (null_fd != STDIN_FILENO) close(null_fd);
    }
  }
  // The slots are close-on-exec; the copies are not.
  if (c.out) dup2(g_slots.out, STDOUT_FILENO);
  if (c.err) dup2(g_slots.err, STDERR_FILENO);
  // The table is the child's own now: lifting close-on-exec here reaches
  // no other process.
  if (c.keep) fcntl(g_slots.keep, F_SETFD, 0);
  if (c.dir != nullptr && chdir(c.dir) != 0) fail_start("enter", c.dir);
  if (c.affinity != nullptr && sched_setaffinity(0, sizeof(cpu_set_t), c.affinity) != 0) {
    fail_start("bind", argv[0]);
  }
  execvpe(argv[0], argv, c.envp);
  fail_start("run", argv[0]);
}

__attribute__((no_sanitize("address"))) int rank_main(void* setup) {
  become_rank(*static_cast<const ChildSetup*>(setup));
}

// The slots must not keep the rank's streams open.
void put_back_slots(const ChildSetup& c) {
  if (c.out) dup3(g_slots.null, g_slots.out, O_CLOEXEC);
  if (c.err) dup3(g_slots.null, g_slots.err, O_CLOEXEC);
  if (c.in) dup3(g_slots.null, g_slots.in, O_CLOEXEC);
  if (c.keep) dup3(g_slots.null, g_slots.keep, O_CLOEXEC);
}

// The child runs on this stack while the launcher waits for its exec.
alignas(64) char g_child_stack[256 * 1024];

}  // namespace

int spawn_kept_descriptor() { return reserve_spawn_slots() ? g_slots.keep : -1; }

bool reserve_spawn_slots() {
  if (g_slots.limit > 0) return true;
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return false;
  const int out = fcntl(null_fd, F_DUPFD_CLOEXEC, 3);
  const int err = out < 0 ? -1 : fcntl(null_fd, F_DUPFD_CLOEXEC, 3);
  const int in = err < 0 ? -1 : fcntl(null_fd, F_DUPFD_CLOEXEC, 3);
  const int keep = in < 0 ? -1 : fcntl(null_fd, F_DUPFD_CLOEXEC, 3);
  if (keep < 0) {
    for (int fd : {out, err, in}) {
      if (fd >= 0) close(fd);
    }
    close(null_fd);
    return false;
  }
  int top = null_fd;
  for (int fd : {out, err, in, keep}) top = fd > top ? fd : top;
  g_slots = Slots{out, err, in, keep, null_fd, top + 1};
  return true;
}

void name_host_in_start_failures(const std::string& host) {
  snprintf(g_on_host, sizeof g_on_host, " on %s", host.c_str());
}

pid_t spawn_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    int out_fd, int err_fd, int in_fd, const char* dir, int keep_fd,
                    Detach detach, const cpu_set_t* affinity) {
  if (!reserve_spawn_slots()) return -1;
  std::vector<char*> args = pointers(argv);
  std::vector<char*> vars = pointers(env);
  ChildSetup setup{getpid(),    args.data(), vars.data(),  out_fd >= 0,
                   err_fd >= 0, in_fd >= 0,  keep_fd >= 0, detach == Detach::kSession,
                   dir,         affinity};
  if ((setup.out && dup3(out_fd, g_slots.out, O_CLOEXEC) < 0) ||
      (setup.err && dup3(err_fd, g_slots.err, O_CLOEXEC) < 0) ||
      (setup.in && dup3(in_fd, g_slots.in, O_CLOEXEC) < 0) ||
      (setup.keep && dup3(keep_fd, g_slots.keep, O_CLOEXEC) < 0)) {
    const int err = errno;
    put_back_slots(setup);
    errno = err;
    return -1;
  }
  // CLONE_VM|CLONE_VFORK, as vfork: no copy of the launcher's page tables
  // per rank, which dominates the cost of starting a thousand ranks.
  // CLONE_FILES: the child copies only the low descriptors it needs.
  pid_t pid = clone(rank_main, g_child_stack + sizeof g_child_stack,
                    CLONE_VM | CLONE_VFORK | CLONE_FILES | SIGCHLD, &setup);
  const int err = errno;
  // Also here, so killpg works at once; fails harmlessly once the child
  // leads a session or has run exec.
  if (pid > 0 && detach == Detach::kGroup) setpgid(pid, pid);
  put_back_slots(setup);
  errno = err;
  return pid;
}

}  // namespace zr
