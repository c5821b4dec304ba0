#include "agent_path.hpp"

#include <limits.h>
#include <unistd.h>

namespace zr {

std::string own_executable() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  return std::string(path, static_cast<size_t>(n));
}

std::string agent_next_to(const std::string& executable) {
  const size_t slash = executable.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : executable.substr(0, slash);
  return (dir.empty() ? "" : dir) + "/zavare_agent";
}

}  // namespace zr
