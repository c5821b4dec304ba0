#include "fatal.hpp"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace pmgr {

void fatal(unsigned sleep_before, unsigned sleep_after, const char* fmt, ...) {
  if (sleep_before > 0) sleep(sleep_before);
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fflush(stderr);
  if (sleep_after > 0) sleep(sleep_after);
  exit(1);
}

void fatal_quietly() { exit(1); }

}  // namespace pmgr
