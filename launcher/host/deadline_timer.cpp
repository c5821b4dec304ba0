#include "deadline_timer.hpp"

namespace zr {

DeadlineTimer::DeadlineTimer(EventLoop& loop, std::function<int64_t()> next,
                             std::function<void(int64_t)> fire)
    : loop_(loop), next_(std::move(next)), fire_(std::move(fire)) {
  loop_.add_before_wait([this] { arm(); });
}

DeadlineTimer::~DeadlineTimer() {
  if (timer_ != 0) loop_.cancel_timer(timer_);
}

void DeadlineTimer::arm() {
  const int64_t at = next_();
  if (at == at_ && (timer_ != 0 || at < 0)) return;
  if (timer_ != 0) loop_.cancel_timer(timer_);
  timer_ = 0;
  at_ = at;
  if (at < 0) return;
  timer_ = loop_.add_timer(at, [this] {
    timer_ = 0;
    at_ = -1;
    fire_(monotonic_ms());
  });
}

}  // namespace zr
