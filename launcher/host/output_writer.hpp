// One of the launcher's own output streams (standard output or error),
// written without ever blocking the event loop: bytes wait in a queue,
// and the owner hears when the queue is too full to take more and when it
// has room again.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>

#include "byte_queue.hpp"
#include "event_loop.hpp"

namespace zr {

class OutputWriter {
 public:
  // `fd` stays open and keeps its flags: pipes, terminals and sockets are
  // written through a private non-blocking handle on the same stream.
  OutputWriter(EventLoop& loop, int fd, size_t high_water = 256 * 1024,
               size_t low_water = 64 * 1024);
  ~OutputWriter();
  OutputWriter(const OutputWriter&) = delete;
  OutputWriter& operator=(const OutputWriter&) = delete;

  // Queues bytes and writes what the stream takes now.
  void write(const char* bytes, size_t n);
  void write(const std::string& s) { write(s.data(), s.size()); }

  // True while more than high_water bytes wait; false again once they are
  // down to low_water, when on_room runs.
  bool full() const { return full_; }
  void on_room(std::function<void()> fn) { on_room_ = std::move(fn); }
  // The reader of the stream went away; everything queued is dropped.
  bool broken() const { return broken_; }
  void on_broken(std::function<void()> fn) { on_broken_ = std::move(fn); }
  size_t queued() const { return queue_.size(); }

  // Writes what is queued, waiting for the stream as long as it takes
  // bytes at least every `stall_ms`.
  void drain(int64_t stall_ms);

 private:
  void flush();
  void set_waiting(bool on);
  void room_check();

  EventLoop& loop_;
  int fd_;          // the stream as the launcher got it
  int handle_ = -1; // private non-blocking handle, or -1: write fd_ (a file)
  WriteCall call_ = WriteCall::kWrite;
  size_t high_, low_;
  ByteQueue queue_;
  bool full_ = false;
  bool waiting_ = false;  // watching for room
  bool broken_ = false;
  std::function<void()> on_room_;
  std::function<void()> on_broken_;
};

}  // namespace zr
