#include "rank_spawner.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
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

// Runs in the child between vfork and exec, on the launcher's memory: only
// async-signal-safe calls, nothing allocated, nothing returned from.
[[noreturn]] void become_rank(pid_t launcher, char* const* argv, char* const* envp, int out_fd,
                              int err_fd, int keep_fd) {
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != launcher) _exit(127);  // the launcher died before prctl

  sigset_t none;
  sigemptyset(&none);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD}) signal(sig, SIG_DFL);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd >= 0) {
    dup2(null_fd, STDIN_FILENO);  // dup2 clears close-on-exec on the copy
    if (null_fd != STDIN_FILENO) close(null_fd);
  }
  // The launcher's copies are close-on-exec; these are not.
  if (out_fd >= 0) dup2(out_fd, STDOUT_FILENO);
  if (err_fd >= 0) dup2(err_fd, STDERR_FILENO);
  // The child has its own descriptor table: the flag changes here only.
  if (keep_fd > STDERR_FILENO) fcntl(keep_fd, F_SETFD, 0);
  execvpe(argv[0], argv, envp);
  int err = errno;
  const char* what = strerrordesc_np(err);  // strerror may allocate
  if (what == nullptr) what = "unknown error";
  // Formatting by hand: no stdio between fork and exec. One write, so that
  // ranks failing together do not interleave their lines.
  char line[1024];
  size_t len = 0;
  const char* parts[] = {"zavare_run: cannot run '", argv[0], "': ", what};
  for (const char* p : parts) {
    for (; *p != '\0' && len < sizeof line - 1; ++p) line[len++] = *p;
  }
  line[len++] = '\n';
  ssize_t ignored = write(STDERR_FILENO, line, len);
  (void)ignored;
  _exit(127);
}

}  // namespace

pid_t spawn_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    int out_fd, int err_fd, int keep_fd) {
  std::vector<char*> args = pointers(argv);
  std::vector<char*> vars = pointers(env);
  const pid_t launcher = getpid();
  // vfork: no copy of the launcher's page tables per rank, which dominates
  // the cost of starting a thousand ranks.
  pid_t pid = vfork();
  if (pid == 0) become_rank(launcher, args.data(), vars.data(), out_fd, err_fd, keep_fd);
  if (pid > 0) setpgid(pid, pid);  // also here, so killpg works at once
  return pid;
}

std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\t') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

}  // namespace zr
