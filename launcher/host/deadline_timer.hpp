// A timer that follows a deadline which moves with every event, such as
// the earliest of a state machine's time limits: before each wait it asks
// for the deadline and re-arms one loop timer only when it changed. It
// must outlive every later pass of the loop (its hook stays there).
#pragma once

#include <stdint.h>

#include <functional>

#include "event_loop.hpp"

namespace zr {

class DeadlineTimer {
 public:
  // next(): the deadline in monotonic ms, or -1 for none. fire(now) runs
  // once the deadline passed.
  DeadlineTimer(EventLoop& loop, std::function<int64_t()> next, std::function<void(int64_t)> fire);
  ~DeadlineTimer();
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;

 private:
  void arm();

  EventLoop& loop_;
  std::function<int64_t()> next_;
  std::function<void(int64_t)> fire_;
  EventLoop::TimerId timer_ = 0;
  int64_t at_ = -1;
};

}  // namespace zr
