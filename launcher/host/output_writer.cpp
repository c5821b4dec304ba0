#include "output_writer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zr {

OutputWriter::OutputWriter(EventLoop& loop, int fd, size_t high_water, size_t low_water)
    : loop_(loop), fd_(fd), high_(high_water), low_(low_water) {
  struct stat st;
  if (fstat(fd_, &st) != 0) return;
  if (S_ISSOCK(st.st_mode)) {
    // A socket takes MSG_DONTWAIT per call; its flags stay as they are.
    handle_ = fcntl(fd_, F_DUPFD_CLOEXEC, 3);
    if (handle_ >= 0) call_ = WriteCall::kSend;
  } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    // Setting O_NONBLOCK on fd_ would change the stream for everyone who
    // shares it (the calling shell included): open it anew instead.
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd_);
    handle_ = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  }
  // Anything else (a regular file) never keeps a writer waiting for long.
}

OutputWriter::~OutputWriter() {
  if (waiting_) loop_.unwatch(handle_);
  if (handle_ >= 0) close(handle_);
}

void OutputWriter::write(const char* bytes, size_t n) {
  if (broken_ || n == 0) return;
  if (queued() == 0) {
    // The common case: straight out, nothing copied.
    const ssize_t w = write_now(handle_ >= 0 ? handle_ : fd_, bytes, n, call_);
    if (w < 0) {
      broken_ = true;
      if (on_broken_) on_broken_();
      return;
    }
    bytes += w;
    n -= static_cast<size_t>(w);
    if (n == 0) return;
  }
  queue_.append(bytes, n);
  if (handle_ < 0) {
    // Nothing to wait on: a stream that is not ours to make non-blocking.
    flush();
    room_check();
    return;
  }
  if (queued() > high_) full_ = true;
  set_waiting(true);
}

void OutputWriter::room_check() {
  if (full_ && queued() <= low_) {
    full_ = false;
    if (on_room_) on_room_();
  }
}

void OutputWriter::flush() {
  if (queue_.write_to(handle_ >= 0 ? handle_ : fd_, call_) == 0) return;
  broken_ = true;
  queue_.clear();
  set_waiting(false);
  full_ = false;
  if (on_broken_) on_broken_();
}

void OutputWriter::set_waiting(bool on) {
  if (on == waiting_ || handle_ < 0) return;
  if (on) {
    waiting_ = loop_.watch(handle_, EPOLLOUT, [this](uint32_t) {
      flush();
      if (queued() == 0) set_waiting(false);
      room_check();
    }) == 0;
  } else {
    loop_.unwatch(handle_);
    waiting_ = false;
  }
}

void OutputWriter::drain(int64_t stall_ms) {
  while (queued() > 0 && !broken_) {
    flush();
    if (queued() == 0 || broken_) break;
    pollfd p{handle_ >= 0 ? handle_ : fd_, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(stall_ms)) <= 0) break;
  }
  if (queued() == 0) set_waiting(false);
}

}  // namespace zr
