// The launcher's own standard input, read through the event loop for the
// ranks that take it: a pipe, a terminal, a socket or a file. Reading
// pauses while the consumer is full, so input is never read faster than
// the ranks take it.
#pragma once

#include <stddef.h>

#include <functional>

#include "event_loop.hpp"

namespace zr {

class StdinSource {
 public:
  using BytesFn = std::function<void(const char* bytes, size_t n)>;
  // on_end runs once, at end of input or when reading fails.
  StdinSource(EventLoop& loop, int fd, BytesFn on_bytes, std::function<void()> on_end);
  ~StdinSource();
  StdinSource(const StdinSource&) = delete;
  StdinSource& operator=(const StdinSource&) = delete;

  void pause();
  void resume();

 private:
  void read_some();
  void arm();
  void disarm();
  void end_soon();
  void finish();

  EventLoop& loop_;
  int fd_;
  int handle_ = -1;  // a private non-blocking handle when one can be had
  bool pollable_ = true;  // false for files, which epoll refuses: always ready
  bool is_socket_ = false;  // read with MSG_DONTWAIT: its flags are shared
  bool armed_ = false;
  bool paused_ = false;
  bool ended_ = false;
  EventLoop::TimerId timer_ = 0;
  BytesFn on_bytes_;
  std::function<void()> on_end_;
};

}  // namespace zr
