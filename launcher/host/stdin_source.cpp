#include "stdin_source.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zr {

StdinSource::StdinSource(EventLoop& loop, int fd, BytesFn on_bytes, std::function<void()> on_end)
    : loop_(loop), fd_(fd), on_bytes_(std::move(on_bytes)), on_end_(std::move(on_end)) {
  struct stat st;
  if (fstat(fd_, &st) != 0) {
    end_soon();
    return;
  }
  if (isatty(fd_) && tcgetpgrp(fd_) != getpgrp()) {
    // A job in the background would be stopped by its first read of the
    // terminal: its ranks get no input instead.
    end_soon();
    return;
  }
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    // O_NONBLOCK on fd_ itself would change the stream for everyone who
    // shares it (the calling shell included): open it anew instead.
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd_);
    handle_ = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } else if (S_ISSOCK(st.st_mode)) {
    // A socket cannot be opened anew, and a duplicate shares its flags:
    // it is read with MSG_DONTWAIT instead, its flags left as they are.
    handle_ = fcntl(fd_, F_DUPFD_CLOEXEC, 3);
    is_socket_ = handle_ >= 0;
  }
  if (handle_ < 0) {
    handle_ = fcntl(fd_, F_DUPFD_CLOEXEC, 3);
    pollable_ = false;
  }
  if (handle_ < 0) {
    end_soon();
    return;
  }
  arm();
}

StdinSource::~StdinSource() {
  disarm();
  if (timer_ != 0) loop_.cancel_timer(timer_);
  if (handle_ >= 0) close(handle_);
}

void StdinSource::arm() {
  if (armed_ || ended_ || paused_) return;
  if (pollable_ && loop_.watch(handle_, EPOLLIN, [this](uint32_t) { read_some(); }) != 0) {
    pollable_ = false;  // epoll takes no regular files (nor /dev/null)
  }
  if (!pollable_) {
    timer_ = loop_.add_timer(monotonic_ms(), [this] {
      timer_ = 0;
      armed_ = false;
      read_some();
      arm();
    });
  }
  armed_ = true;
}

void StdinSource::disarm() {
  if (!armed_) return;
  if (pollable_) loop_.unwatch(handle_);
  if (timer_ != 0) loop_.cancel_timer(timer_);
  timer_ = 0;
  armed_ = false;
}

void StdinSource::pause() {
  paused_ = true;
  disarm();
}

void StdinSource::resume() {
  paused_ = false;
  arm();
}

void StdinSource::read_some() {
  char buf[65536];
  const ssize_t n =
      is_socket_ ? recv(handle_, buf, sizeof buf, MSG_DONTWAIT) : read(handle_, buf, sizeof buf);
  if (n > 0) {
    on_bytes_(buf, static_cast<size_t>(n));
    return;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  finish();
}

void StdinSource::end_soon() {
  // Not from inside the constructor: the owner is still making this.
  timer_ = loop_.add_timer(monotonic_ms(), [this] {
    timer_ = 0;
    finish();
  });
}

void StdinSource::finish() {
  if (ended_) return;
  disarm();
  ended_ = true;
  if (on_end_) on_end_();
}

}  // namespace zr
