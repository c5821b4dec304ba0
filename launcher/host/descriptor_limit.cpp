#include "descriptor_limit.hpp"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

namespace zr {

namespace {

// The kernel grows a descriptor table that several threads share only
// after an RCU grace period, milliseconds to tens of them on a loaded
// host, each time the table doubles; the PMIx server library's threads
// share this process's. Grown once while the process has one thread, it
// never needs to grow while ranks connect. At worst the table grows later,
// as it would have.
void grow_descriptor_table(int64_t need) {
  if (need < 2) return;
  const int any = eventfd(0, EFD_CLOEXEC);
  if (any < 0) return;
  const int last = fcntl(any, F_DUPFD_CLOEXEC, static_cast<int>(need - 1));
  if (last >= 0) close(last);
  close(any);
}

}  // namespace

std::string raise_descriptor_limit(int64_t need, int64_t ranks) {
  rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::string("getrlimit: ") + strerror(errno);
  const auto want = static_cast<rlim_t>(need);
  if (lim.rlim_cur >= want) {
    grow_descriptor_table(need);
    return "";
  }
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want) {
    return std::to_string(ranks) + " ranks need " + std::to_string(need) +
           " descriptors, the hard limit is " + std::to_string(lim.rlim_max);
  }
  lim.rlim_cur = want;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return std::string("setrlimit: ") + strerror(errno);
  grow_descriptor_table(need);
  return "";
}

}  // namespace zr
