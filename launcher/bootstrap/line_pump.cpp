#include "line_pump.hpp"

#include <errno.h>
#include <unistd.h>

namespace zr {

LinePump::LinePump(EventLoop& loop, int fd, LinesFn lines)
    : loop_(loop), fd_(fd), lines_(std::move(lines)) {
  loop_.watch(fd_, EPOLLIN, [this](uint32_t) { read_once(); });
}

LinePump::~LinePump() { close_pipe(); }

bool LinePump::read_once() {
  if (fd_ < 0) return false;
  char buf[4096];
  const ssize_t n = read(fd_, buf, sizeof buf);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
  if (n <= 0) {
    close_pipe();
    return false;
  }
  std::string text;
  cut_.feed(0, 1, reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(n), &text);
  if (!text.empty()) lines_(text);
  return true;
}

void LinePump::finish() {
  while (read_once()) {
  }
  close_pipe();
}

void LinePump::close_pipe() {
  if (fd_ < 0) return;
  std::string rest;
  cut_.end_of_stream(0, 1, &rest);
  loop_.unwatch(fd_);
  close(fd_);
  fd_ = -1;
  if (rest.empty()) return;
  if (rest.back() != '\n') rest += '\n';
  lines_(rest);
}

}  // namespace zr
