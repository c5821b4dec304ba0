#include "job_private_dir.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace zr {

namespace {

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

void remove_tree(const std::string& path) { nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

bool gone(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

std::string job_temp_base() {
  const char* tmpdir = getenv("TMPDIR");
  return tmpdir != nullptr && tmpdir[0] == '/' ? tmpdir : "/tmp";
}

void JobPrivateDir::remove_abandoned(const std::string& base, const std::string& prefix) {
  DIR* d = opendir(base.c_str());
  if (d == nullptr) return;
  const std::string start = prefix + ".";
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.compare(0, start.size(), start) != 0) continue;
    // A maker that is alive in this pid namespace keeps its directory
    // whatever its lock says: it may be of a version that took none.
    char* end = nullptr;
    const long pid = strtol(name.c_str() + start.size(), &end, 10);
    if (pid > 0 && end != nullptr && *end == '.' && (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)) {
      continue;
    }
    const std::string path = base + "/" + name;
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    // Only what is this user's own, and only when nobody holds it.
    if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && flock(fd, LOCK_EX | LOCK_NB) == 0) {
      remove_tree(path);
    }
    close(fd);
  }
  closedir(d);
}

JobPrivateDir::JobPrivateDir(const std::string& base, const std::string& prefix) {
  remove_abandoned(base, prefix);
  const std::string templ = base + "/" + prefix + "." + std::to_string(static_cast<long>(getpid())) + ".XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    error_ = "mkdtemp " + templ + ": " + strerror(errno);
    return;
  }
  const std::string made = buf.data();
  lock_fd_ = open(made.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock_fd_ < 0 || flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    error_ = "lock " + made + ": " + strerror(errno);
    if (lock_fd_ >= 0) close(lock_fd_);
    lock_fd_ = -1;
    rmdir(made.c_str());
    return;
  }
  path_ = made;
  start_janitor();
}

void JobPrivateDir::start_janitor() {
  // A socket rather than a pipe: telling a janitor that died already must
  // not raise SIGPIPE here.
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Out of the job's session and process group: neither the terminal's
  // signals nor the job's end reach it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  // `read` returns at the socket's end, whenever and however this process
  // ends; with a word only when it removed the directory itself, so that
  // a later directory given the same name is never touched. A process of
  // the job that dies at the same moment may still add a file while rm
  // walks the tree: it tries again, a bounded while.
  //
  // The registered paths come from the job's processes: they reach the
  // shell only as data (xargs -0 hands each record's three fields to
  // `entry` as its arguments), never as part of a command. `find -P`
  // never follows a symbolic link, and a path whose parent's real name
  // differs from its own has one among its parents and is left; only what this
  // user owns (`uid`) goes, and nothing above a registered directory.
  char sh[] = "/bin/sh", dash_c[] = "-c",
       script[] =
           "read -r done; [ -z \"$done\" ] || exit 0; "
           "[ -s \"$1/.registered-cleanup\" ] && "
           "xargs -0 -r -n 3 sh -c \"$2\" zavare-janitor-entry \"$3\" < \"$1/.registered-cleanup\"; "
           "for try in 1 2 3 4 5 6 7 8 9 10; do "
           "rm -rf -- \"$1\"; [ -e \"$1\" ] || exit 0; sleep 0.1; done",
       entry[] =
           "uid=$1 what=$2 p=$3 keep=$4; "
           "d=$(dirname -- \"$p\"); [ \"$(realpath -e -- \"$d\" 2>/dev/null)\" = \"$d\" ] || exit 0; "
           "set -f; set --; IFS=/; for k in $keep; do [ -n \"$k\" ] && set -- \"$@\" ! -name \"$k\"; done; unset IFS; "
           "case $what in "
           "f) find -P \"$p\" -maxdepth 0 -user \"$uid\" ! -type d -delete ;; "
           "d*) case $what in *r*) ;; *) set -- -maxdepth 1 \"$@\" ;; esac; "
           "case $what in *e*) ;; *) find -P \"$p\" -mindepth 1 \"$@\" -user \"$uid\" ! -type d -delete ;; esac; "
           "find -P \"$p\" -depth -mindepth 1 \"$@\" -type d -empty -user \"$uid\" -delete; "
           "case $what in *l*) ;; *) find -P \"$p\" -maxdepth 0 -type d -empty -user \"$uid\" -delete ;; esac ;; "
           "esac",
       name[] = "zavare-janitor";
  std::string uid = std::to_string(static_cast<unsigned long>(geteuid()));
  char* argv[] = {sh, dash_c, script, name, path_.data(), entry, uid.data(), nullptr};
  char path_var[] = "PATH=/usr/bin:/bin";
  char* envp[] = {path_var, nullptr};
  pid_t pid;
  if (posix_spawn(&pid, sh, &actions, &attr, argv, envp) == 0) {
    janitor_fd_ = fds[1];
  } else {
    close(fds[1]);
  }
  close(fds[0]);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
}

JobPrivateDir::~JobPrivateDir() {
  // A file the library's threads or a dying rank add during the walk
  // keeps the directory: a second walk takes it.
  bool removed = path_.empty();
  for (int attempt = 0; attempt < 3 && !removed; ++attempt) {
    remove_tree(path_);
    removed = gone(path_);
  }
  if (lock_fd_ >= 0) close(lock_fd_);
  if (janitor_fd_ >= 0) {
    // Its janitor has nothing left to do, and ends. Told nothing, it
    // removes what is still there itself, and tries a while longer.
    if (removed) (void)!send(janitor_fd_, "done\n", 5, MSG_NOSIGNAL);
    close(janitor_fd_);
  }
}

}  // namespace zr
