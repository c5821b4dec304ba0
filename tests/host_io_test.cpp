// The host layer's descriptor plumbing: status flags.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fd_flags.hpp"

namespace zr {
namespace {

TEST(SetNonblocking, KeepsTheOtherStatusFlags) {
  const int fd = open("/dev/null", O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(set_nonblocking(fd), 0);
  EXPECT_EQ(fcntl(fd, F_GETFL) & (O_APPEND | O_NONBLOCK), O_APPEND | O_NONBLOCK);
  EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ASSERT_EQ(set_nonblocking(fd), 0) << "twice is no error";
  close(fd);
  errno = 0;
  EXPECT_EQ(set_nonblocking(fd), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace zr
