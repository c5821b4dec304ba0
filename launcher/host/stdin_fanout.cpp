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
  // One copy for every pipe that cannot take the bytes at once, made when
  // the first one cannot.
  SharedBytes copy;
  auto shared = [&] {
    if (copy == nullptr) copy = shared_bytes(std::vector<unsigned char>(bytes, bytes + n));
    return copy;
  };
  for (Pipe& p : pipes_) {
    if (p.fd < 0) continue;
    if (!p.queue.empty()) {
      p.queue.push(shared());
      flush(p);
      continue;
    }
    const ssize_t w = write_now(p.fd, bytes, n, WriteCall::kWrite);
    if (w < 0) {
      // The rank closed its standard input or ended: it takes no more.
      drop(p);
    } else if (static_cast<size_t>(w) < n) {
      // The pipe is full: the rest waits for room.
      p.queue.push(shared(), static_cast<size_t>(w));
      wait_for_room(p);
    }
  }
  was_full_ = was_full_ || full();
}

void StdinFanout::end() {
  ended_ = true;
  for (Pipe& p : pipes_) close_if_done(p);
}

bool StdinFanout::full() const {
  for (const Pipe& p : pipes_) {
    if (p.fd >= 0 && p.queue.size() > high_) return true;
  }
  return false;
}

void StdinFanout::flush(Pipe& p) {
  if (p.fd >= 0 && p.queue.write_to(p.fd, WriteCall::kWrite) != 0) {
    // The rank closed its standard input or ended: it takes no more.
    drop(p);
  }
  if (p.fd >= 0 && !p.queue.empty()) {
    wait_for_room(p);
    return;
  }
  if (p.fd >= 0) {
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

void StdinFanout::wait_for_room(Pipe& p) {
  if (p.watching) return;
  const size_t i = static_cast<size_t>(&p - pipes_.data());
  loop_.watch(p.fd, EPOLLOUT, [this, i](uint32_t) { flush(pipes_[i]); });
  p.watching = true;
}

void StdinFanout::drop(Pipe& p) {
  if (p.fd < 0) return;
  if (p.watching) loop_.unwatch(p.fd);
  p.watching = false;
  close(p.fd);
  p.fd = -1;
  p.queue.clear();
}

void StdinFanout::close_if_done(Pipe& p) {
  if (ended_ && p.fd >= 0 && p.queue.empty()) drop(p);
}

}  // namespace zr
