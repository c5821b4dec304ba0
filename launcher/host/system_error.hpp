// Failures of system calls, named after the call, as the launcher and the
// agents report them.
#pragma once

#include <errno.h>
#include <string.h>

#include <stdexcept>
#include <string>

namespace zr {

// "call: strerror(errno)".
inline std::string errno_text(const char* call) {
  return std::string(call) + ": " + strerror(errno);
}

// Setting something up failed: the owner cannot go on.
[[noreturn]] inline void fail_setup(const char* call) {
  throw std::runtime_error(errno_text(call));
}

}  // namespace zr
