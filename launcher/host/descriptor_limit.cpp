#include "descriptor_limit.hpp"

#include <errno.h>
#include <string.h>
#include <sys/resource.h>

namespace zr {

std::string raise_descriptor_limit(int64_t need, int64_t ranks) {
  rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::string("getrlimit: ") + strerror(errno);
  const auto want = static_cast<rlim_t>(need);
  if (lim.rlim_cur >= want) return "";
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want) {
    return std::to_string(ranks) + " ranks need " + std::to_string(need) +
           " descriptors, the hard limit is " + std::to_string(lim.rlim_max);
  }
  lim.rlim_cur = want;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return std::string("setrlimit: ") + strerror(errno);
  return "";
}

}  // namespace zr
