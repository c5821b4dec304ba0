// The signals that end the job (SIGINT, SIGTERM, SIGHUP), or others that
// are passed on to the ranks, blocked and read through the event loop for
// as long as the object lives.
#pragma once

#include <signal.h>

#include <functional>
#include <initializer_list>

#include "event_loop.hpp"

namespace zr {

// A signal as it was read, with where it came from.
struct ReceivedSignal {
  int sig = 0;
  // Raised by the kernel (a terminal's Ctrl-Z or Ctrl-C), not sent by a
  // process's kill().
  bool from_kernel = false;
};

class StopSignals {
 public:
  // Throws std::runtime_error naming the failed call.
  StopSignals(EventLoop& loop, std::function<void(int)> on_signal,
              std::initializer_list<int> signals = {SIGINT, SIGTERM, SIGHUP});
  StopSignals(EventLoop& loop, std::function<void(const ReceivedSignal&)> on_signal,
              std::initializer_list<int> signals);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  void read_all();

  EventLoop& loop_;
  std::function<void(const ReceivedSignal&)> on_signal_;
  int fd_ = -1;
  sigset_t old_mask_{};
};

}  // namespace zr
