/*
 * Opens a pseudo-terminal pair step by step, the master first because the slave's name comes from
 * it, and sends each failure through one helper that closes what is open so far.
 */
#include "pseudo_terminal.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include "fd_flags.hpp"

namespace zr {

namespace {

int fail(const char* what, const char** call, int master, int slave) {
  // Saved first, because close() may overwrite errno before the caller reads it.
  const int err = errno;
  if (slave >= 0) close(slave);
  if (master >= 0) close(master);
  *call = what;
  errno = err;
  return -1;
}

}  // namespace

int open_pseudo_terminal(int* master, int* slave, const char** call) {
  const int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0) return fail("posix_openpt", call, -1, -1);
  if (grantpt(m) != 0) return fail("grantpt", call, m, -1);
  if (unlockpt(m) != 0) return fail("unlockpt", call, m, -1);
  char name[128];
  // ptsname_r returns its error number, while fail() takes the error from errno, hence the copy.
  if (const int err = ptsname_r(m, name, sizeof name); err != 0) {
    errno = err;
    return fail("ptsname_r", call, m, -1);
  }
  const int s = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s < 0) return fail("open", call, m, -1);
  termios t{};
  if (tcgetattr(s, &t) != 0) return fail("tcgetattr", call, m, s);
  // Raw: what the rank writes is what the user gets, byte for byte.
  cfmakeraw(&t);
  // A read of the slave waits for at least one byte, with no timer.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(s, TCSANOW, &t) != 0) return fail("tcsetattr", call, m, s);
  // Only the master is made non-blocking; the rank's end keeps blocking writes.
  if (set_nonblocking(m) != 0) return fail("fcntl", call, m, s);
  *master = m;
  *slave = s;
  return 0;
}

}  // namespace zr
