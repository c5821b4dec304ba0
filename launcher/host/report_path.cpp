#include "report_path.hpp"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zr {

std::string check_report_path(const std::string& path) {
  const std::string what = "--report '" + path + "': ";
  if (path.empty()) return what + "empty file name";
  if (path.back() == '/') return what + "names a directory";
  const size_t slash = path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    return what + "directory '" + dir + "': stat: " + strerror(errno);
  }
  if (!S_ISDIR(st.st_mode)) return what + "'" + dir + "' is not a directory";
  if (access(dir.c_str(), W_OK | X_OK) != 0) {
    return what + "directory '" + dir + "' is not writable: access: " + strerror(errno);
  }
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return what + "is a directory";
    if (access(path.c_str(), W_OK) != 0) {
      return what + "not writable: access: " + strerror(errno);
    }
  }
  return "";
}

}  // namespace zr
