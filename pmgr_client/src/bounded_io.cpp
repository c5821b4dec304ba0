#include "bounded_io.hpp"

#include <errno.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include "client_state.hpp"
#include "deadline.hpp"

namespace pmgr {

namespace {

enum class Direction { kRead, kWrite };

// Waits until fd is ready for `events` or the deadline passes: 1 when ready,
// -1 with errno otherwise (ETIMEDOUT at the deadline, EINTR when
// interrupted: the caller decides). A limit of 0 waits without limit. A
// wait that ended far past its deadline was a stop of this process, not
// the peer's silence: the deadline then starts over from now.
int wait_ready(int fd, short events, TimeVal* deadline, int32_t timeout) {
  for (;;) {
    pollfd p{fd, events, 0};
    timespec limit;
    timespec* limit_p = nullptr;
    if (timeout != 0) {
      TimeVal left;
      const TimeVal at = now();
      if (!time_remaining(*deadline, at, &left)) {
        // Stopped before it could wait (after the deadline was set, or
        // between two waits): that is no silence of the peer either.
        if (overran_by_far(*deadline, at, timeout)) {
          *deadline = add_usec(at, int64_t{timeout} * 1000000);
          continue;
        }
        errno = ETIMEDOUT;
        return -1;
      }
      limit = to_timespec(left);
      limit_p = &limit;
    }
    int ready = ppoll(&p, 1, limit_p, nullptr);
    if (ready < 0) return -1;
    if (ready > 0) return 1;
    const TimeVal ended = now();
    if (!overran_by_far(*deadline, ended, timeout)) {
      errno = ETIMEDOUT;
      return -1;
    }
    *deadline = add_usec(ended, int64_t{timeout} * 1000000);
  }
}

int32_t transfer(Direction dir, int fd, char* buf, int32_t n,
                 int32_t timeout) {
  TimeVal deadline = add_usec(now(), int64_t{timeout} * 1000000);
  if (n == 0) return 0;
  if (n < 0) {
    errno = EINVAL;
    return -1;
  }
  int32_t done = 0;
  for (;;) {
    if (wait_ready(fd, dir == Direction::kRead ? POLLIN : POLLOUT, &deadline, timeout) < 0) {
      return -1;
    }
    ssize_t k = dir == Direction::kRead ? read(fd, buf + done, n - done)
                                        : write(fd, buf + done, n - done);
    if (k < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return -1;
    }
    if (k == 0 && dir == Direction::kRead) return 0;
    done += static_cast<int32_t>(k);
    if (done == n) return n;
  }
}

}  // namespace

int32_t writen_within(int fd, const void* buf, int32_t n, int32_t timeout) {
  return transfer(Direction::kWrite, fd,
                  const_cast<char*>(static_cast<const char*>(buf)), n, timeout);
}

int32_t readn_within(int fd, void* buf, int32_t n, int32_t timeout) {
  return transfer(Direction::kRead, fd, static_cast<char*>(buf), n, timeout);
}

int32_t writen(int fd, const void* buf, int32_t n) {
  return writen_within(fd, buf, n, client_state().timeout);
}

int32_t readn(int fd, void* buf, int32_t n) {
  return readn_within(fd, buf, n, client_state().timeout);
}

int writev_within(int fd, iovec* iov, int count, int32_t timeout, int64_t* done) {
  TimeVal deadline = add_usec(now(), int64_t{timeout} * 1000000);
  *done = 0;
  while (count > 0 && iov->iov_len == 0) {
    ++iov;
    --count;
  }
  while (count > 0) {
    if (wait_ready(fd, POLLOUT, &deadline, timeout) < 0) return -1;
    ssize_t k = writev(fd, iov, count);
    if (k < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return -1;
    }
    *done += k;
    // Step over what went out, leaving the iovecs at the first unsent byte.
    size_t left = static_cast<size_t>(k);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return 0;
}

}  // namespace pmgr
