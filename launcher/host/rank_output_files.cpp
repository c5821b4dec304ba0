#include "rank_output_files.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace zr
