// The files and directories a job's processes ask to have removed when
// they end (PMIx's cleanup registration): which requests are taken, how
// each path is read, and the order everything is removed in. Pure: the
// removal itself is the host's (host/registered_cleanup.*).
//
// The paths come from the job's processes, so they are outside input:
// only absolute paths are taken, read without "..", and never "/" or the
// home directory itself, or anything above it. Names to keep
// (PMIX_CLEANUP_IGNORE) are plain names, without '/' or a pattern's
// characters, so that the janitor's `find -name` matches exactly them.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace zr {

// One job-control request's cleanup directives, as they came.
struct CleanupRequest {
  std::vector<std::string> files;
  std::vector<std::string> dirs;
  bool recursive = false;   // PMIX_CLEANUP_RECURSIVE: every level below
  bool empty_only = false;  // PMIX_CLEANUP_EMPTY: only empty directories go
  bool leave_top = false;   // PMIX_CLEANUP_LEAVE_TOPDIR: the directory itself stays
  std::vector<std::string> ignore;  // PMIX_CLEANUP_IGNORE: names kept at any depth
};

// What is removed at one path.
struct CleanupEntry {
  std::string path;  // absolute, normalised
  bool dir = false;
  bool recursive = false;
  bool empty_only = false;
  bool leave_top = false;
  std::vector<std::string> ignore;
  bool operator==(const CleanupEntry& o) const {
    return path == o.path && dir == o.dir && recursive == o.recursive && empty_only == o.empty_only &&
           leave_top == o.leave_top && ignore == o.ignore;
  }
};

// `path` as it is kept: absolute, without repeated or trailing '/' and
// "." components. Empty, with *why set, when it is refused.
std::string normalised_cleanup_path(const std::string& path, const std::string& home, std::string* why);

// A comma-separated list, as PMIx passes several paths or names in one
// value; empty items are dropped.
std::vector<std::string> comma_items(const std::string& text);

class CleanupRegistry {
 public:
  // Takes the request of the process `rank`, whole or not at all: empty,
  // or why it was refused. `home` is the user's home directory.
  std::string add(int32_t rank, const CleanupRequest& request, const std::string& home);
  bool empty() const { return by_rank_.empty(); }

  // Everything registered, in the order it is removed: files first, then
  // directories, the deepest first, so that a directory inside another
  // is dealt with before the one that holds it. A path registered twice
  // is removed once, as its latest registration says.
  std::vector<CleanupEntry> removal_order() const;

 private:
  std::map<int32_t, std::vector<CleanupEntry>> by_rank_;
};

// The removal order as the janitor reads it: three NUL-terminated fields
// an entry (what, the path, the names to keep joined by '/'), where what
// is "f" for a file, or "d" followed by the letters r (recursive), e
// (empty only) and l (leave the top) that apply.
std::string janitor_records(const std::vector<CleanupEntry>& order);

}  // namespace zr
