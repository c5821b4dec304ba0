#include "stdin_fanout.hpp"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "fd_flags.hpp"

namespace zr {

StdinFanout::StdinFanout(EventLoop& loop, size_t high_water) : loop_(loop), high_(high_water) {}

StdinFanout::~StdinFanout() {
  for (Pipe& p : pipes_) {
    drop(p);
    if (p.child_fd >= 0) close(p.child_fd);
  }
}

int StdinFanout::open(int32_t rank) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  // Only the launcher's end: the rank reads its own as it pleases.
  if (set_nonblocking(fds[1]) != 0) {
    const int err = errno;
    close(fds[0]);
    close(fds[1]);
    errno = err;
    return -1;
  }
  Pipe p;
  p.rank = rank;
  p.fd = fds[1];
  p.child_fd = fds[0];
  pipes_.push_back(std::move(p));
  return fds[0];
}

void StdinFanout::spawned(int32_t rank) {
  for (Pipe& p : pipes_) {
    if (p.rank != rank || p.child_fd < 0) continue;
    close(p.child_fd);
    p.child_fd = -1;
  }
}

void StdinFanout::write(const char* bytes, size_t n) {
  if (ended_ || n == 0) return;
  for (Pipe& p : pipes_) {
    if (p.fd < 0) continue;
    if (p.head > 0 && p.head >= p.queue.size() / 2) {
      p.queue.erase(0, p.head);
      p.head = 0;
    }
    p.queue.append(bytes, n);
    flush(p);
  }
  was_full_ = was_full_ || full();
}

void StdinFanout::end() {
  ended_ = true;
  for (Pipe& p : pipes_) close_if_done(p);
}

bool StdinFanout::full() const {
  for (const Pipe& p : pipes_) {
    if (p.fd >= 0 && p.queue.size() - p.head > high_) return true;
  }
  return false;
}

void StdinFanout::flush(Pipe& p) {
  while (p.fd >= 0 && p.head < p.queue.size()) {
    const ssize_t w = ::write(p.fd, p.queue.data() + p.head, p.queue.size() - p.head);
    if (w > 0) {
      p.head += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      if (!p.watching) {
        const size_t i = static_cast<size_t>(&p - pipes_.data());
        loop_.watch(p.fd, EPOLLOUT, [this, i](uint32_t) { flush(pipes_[i]); });
        p.watching = true;
      }
      return;
    }
    // The rank closed its standard input or ended: it takes no more.
    drop(p);
    break;
  }
  if (p.fd >= 0 && p.head == p.queue.size()) {
    p.queue.clear();
    p.head = 0;
    if (p.watching) {
      loop_.unwatch(p.fd);
      p.watching = false;
    }
    close_if_done(p);
  }
  if (was_full_ && !full()) {
    was_full_ = false;
    if (on_room_) on_room_();
  }
}

void StdinFanout::drop(Pipe& p) {
  if (p.fd < 0) return;
  if (p.watching) loop_.unwatch(p.fd);
  p.watching = false;
  close(p.fd);
  p.fd = -1;
  p.queue.clear();
  p.head = 0;
}

void StdinFanout::close_if_done(Pipe& p) {
  if (ended_ && p.fd >= 0 && p.head == p.queue.size()) drop(p);
}

}  // namespace zr
