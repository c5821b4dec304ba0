#include "job_private_dir.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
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
}

JobPrivateDir::~JobPrivateDir() {
  if (!path_.empty()) remove_tree(path_);
  if (lock_fd_ >= 0) close(lock_fd_);
}

}  // namespace zr
