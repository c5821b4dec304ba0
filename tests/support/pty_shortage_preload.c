// Preloaded into zavare_run to stand in for a host whose pseudo-terminals
// run out: posix_openpt gives ZT_PTYS_LEFT of them, then fails as the
// kernel does at /proc/sys/kernel/pty/max (ENOSPC). Unset: no limit.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>

int posix_openpt(int flags) {
  static int left = -2;
  if (left == -2) {
    const char* v = getenv("ZT_PTYS_LEFT");
    left = v != NULL ? atoi(v) : -1;
  }
  if (left == 0) {
    errno = ENOSPC;
    return -1;
  }
  if (left > 0) --left;
  return open("/dev/ptmx", flags);
}
