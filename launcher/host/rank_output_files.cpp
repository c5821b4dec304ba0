#include "rank_output_files.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_pattern.hpp"

namespace zr {

namespace {

// mkdir -p: every directory of `path` that is missing.
int make_directories(const std::string& path) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return -1;
  }
  return 0;
}

}  // namespace

std::string rank_output_directory(const std::string& dir, int32_t rank) {
  return dir + "/1/rank." + std::to_string(rank);
}

int open_rank_output_files(const std::string& dir, int32_t rank, int fds[2],
                           const char** failed_call) {
  const std::string where = rank_output_directory(dir, rank);
  if (make_directories(where) != 0) {
    *failed_call = "mkdir";
    return -1;
  }
  const char* const names[] = {"/stdout", "/stderr"};
  for (int i = 0; i < 2; ++i) {
    fds[i] = open((where + names[i]).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fds[i] < 0) {
      const int err = errno;
      if (i == 1) close(fds[0]);
      errno = err;
      *failed_call = "open";
      return -1;
    }
  }
  return 0;
}

int open_pattern_file(const std::string& name, const std::string& wdir, bool truncate,
                      const char** failed_call) {
  const std::string path = name[0] == '/' || wdir.empty() ? name : wdir + "/" + name;
  const int flags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  const int fd = open(path.c_str(), flags, 0644);
  if (fd < 0) *failed_call = "open";
  return fd;
}

void close_rank_files(RankFiles* files) {
  const int err = errno;
  for (int which = 0; which < 2; ++which) {
    if (files->given[which] >= 0) close(files->given[which]);
    if (files->copy[which] >= 0) close(files->copy[which]);
    files->given[which] = files->copy[which] = -1;
  }
  errno = err;
}

int open_rank_files(const Launch& l, int32_t rank, const std::string& host,
                    const std::string& wdir, std::set<std::string>* opened, RankFiles* files,
                    std::string* failed_path) {
  const char* call = nullptr;
  if (!l.output_dir.empty()) {
    int fds[2];
    if (open_rank_output_files(l.output_dir, rank, fds, &call) != 0) {
      *failed_path = rank_output_directory(l.output_dir, rank);
      return -1;
    }
    int* into = (l.flags & Launch::kOutputFilesOnly) != 0 ? files->given : files->copy;
    into[0] = fds[0];
    into[1] = fds[1];
  }
  const std::string* patterns[2] = {&l.stdout_pattern, &l.stderr_pattern};
  for (int which = 0; which < 2; ++which) {
    if (patterns[which]->empty()) continue;
    const std::string name = expand_file_pattern(*patterns[which], rank, host);
    const std::string key = name[0] == '/' ? name : wdir + "/" + name;
    const bool first = opened->insert(key).second;
    const int fd = open_pattern_file(name, wdir, first, &call);
    if (fd < 0) {
      *failed_path = key;
      close_rank_files(files);
      return -1;
    }
    if (files->given[which] >= 0) close(files->given[which]);
    files->given[which] = fd;
  }
  return 0;
}

}  // namespace zr
