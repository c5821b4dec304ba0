#include "registered_cleanup.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace zr {

namespace {

// The paths come from the job's processes. Everything below is opened
// relative to a directory already open, with O_NOFOLLOW or
// AT_SYMLINK_NOFOLLOW: a symbolic link put where a registered path or
// one of its parents was (by mistake or by a dying process racing the
// walk) is never followed to remove what it points at, only ever taken
// away itself. Only what this user owns is removed, and nothing above a
// registered path is (its parents are only opened). "/" and the home
// directory are refused at registration (core/cleanup_registry.cpp).

// The directory holding `path`, walked from "/" one component at a time;
// -1 when a component is missing, not a directory, or a symbolic link.
int open_parent(const std::string& path, std::string* name) {
  int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  size_t i = 1;
  while (fd >= 0) {
    const size_t slash = path.find('/', i);
    if (slash == std::string::npos) {
      *name = path.substr(i);
      return fd;
    }
    const int next = openat(fd, path.substr(i, slash - i).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(fd);
    fd = next;
    i = slash + 1;
  }
  return -1;
}

bool owned(int dirfd, const char* name, struct stat* st) {
  return fstatat(dirfd, name, st, AT_SYMLINK_NOFOLLOW) == 0 && st->st_uid == geteuid();
}

// Clears what it should below the open directory `fd`, deepest first.
void clear(int fd, const CleanupEntry& e) {
  const int listing = dup(fd);
  if (listing < 0) return;
  DIR* d = fdopendir(listing);
  if (d == nullptr) {
    close(listing);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* ent = readdir(d)) {
    const std::string n = ent->d_name;
    if (n != "." && n != ".." && std::find(e.ignore.begin(), e.ignore.end(), n) == e.ignore.end()) {
      names.push_back(n);
    }
  }
  closedir(d);
  for (const std::string& n : names) {
    struct stat st;
    if (!owned(fd, n.c_str(), &st)) continue;
    if (S_ISDIR(st.st_mode)) {
      if (e.recursive) {
        const int sub = openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        clear(sub, e);
        close(sub);
      }
      // Only when empty: what a kept name or another user holds stays.
      unlinkat(fd, n.c_str(), AT_REMOVEDIR);
    } else if (!e.empty_only) {
      unlinkat(fd, n.c_str(), 0);
    }
  }
}

}  // namespace

void remove_registered(const CleanupEntry& e) {
  std::string name;
  const int parent = open_parent(e.path, &name);
  if (parent < 0) return;
  struct stat st;
  if (owned(parent, name.c_str(), &st)) {
    if (!e.dir) {
      if (!S_ISDIR(st.st_mode)) unlinkat(parent, name.c_str(), 0);
    } else if (S_ISDIR(st.st_mode)) {
      const int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        clear(fd, e);
        close(fd);
        if (!e.leave_top) unlinkat(parent, name.c_str(), AT_REMOVEDIR);
      }
    }
  }
  close(parent);
}

std::string RegisteredCleanup::add(int32_t rank, const CleanupRequest& request, const std::string& janitor_list) {
  const char* home = getenv("HOME");
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string why = registry_.add(rank, request, home != nullptr ? home : "");
  if (!why.empty() || janitor_list.empty()) return why;
  // Whole or not at all: the janitor reads either the old list or the new.
  const std::string records = janitor_records(registry_.removal_order());
  const std::string part = janitor_list + ".new";
  const int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return {};
  const bool written = write(fd, records.data(), records.size()) == static_cast<ssize_t>(records.size());
  close(fd);
  if (written) rename(part.c_str(), janitor_list.c_str());
  return {};
}

void RegisteredCleanup::remove_all() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (removed_) return;
  removed_ = true;
  for (const CleanupEntry& e : registry_.removal_order()) remove_registered(e);
}

}  // namespace zr
