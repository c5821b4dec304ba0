#include "event_loop.hpp"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

namespace zr {

namespace {

uint64_t pack(int fd, uint32_t generation) {
  return (uint64_t{generation} << 32) | static_cast<uint32_t>(fd);
}

}  // namespace

EventLoop::EventLoop() : epfd_(epoll_create1(EPOLL_CLOEXEC)), ready_(1024) {
  if (epfd_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
}

EventLoop::~EventLoop() { close(epfd_); }

int EventLoop::watch(int fd, uint32_t events, Handler handler) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  if (static_cast<size_t>(fd) >= slots_.size()) slots_.resize(static_cast<size_t>(fd) + 64);
  Slot& s = slots_[fd];
  if (s.active) {
    errno = EEXIST;
    return -1;
  }
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = pack(fd, ++generation_);
  if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) return -1;
  s.handler = std::move(handler);
  s.generation = generation_;
  s.active = true;
  return 0;
}

int EventLoop::set_interest(int fd, uint32_t events) {
  if (!watching(fd)) {
    errno = ENOENT;
    return -1;
  }
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = pack(fd, slots_[fd].generation);
  return epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev);
}

int EventLoop::unwatch(int fd) {
  if (!watching(fd)) {
    errno = ENOENT;
    return -1;
  }
  forget(fd);
  return epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
}

void EventLoop::forget(int fd) {
  if (!watching(fd)) return;
  Slot& s = slots_[fd];
  s.active = false;
  s.generation = 0;
  retired_.push_back(std::move(s.handler));
  s.handler = nullptr;
}

bool EventLoop::watching(int fd) const {
  return fd >= 0 && static_cast<size_t>(fd) < slots_.size() && slots_[fd].active;
}

EventLoop::TimerId EventLoop::add_timer(int64_t at_ms, Callback fn) {
  const TimerId id = next_timer_++;
  timers_.emplace(std::make_pair(at_ms, id), std::move(fn));
  timer_at_.emplace(id, at_ms);
  return id;
}

bool EventLoop::cancel_timer(TimerId id) {
  auto it = timer_at_.find(id);
  if (it == timer_at_.end()) return false;
  timers_.erase(std::make_pair(it->second, id));
  timer_at_.erase(it);
  return true;
}

void EventLoop::add_before_wait(Callback fn) { before_wait_.push_back(std::move(fn)); }

int EventLoop::wait_ms(int max_wait_ms) const {
  if (timers_.empty()) return max_wait_ms;
  const int64_t until = timers_.begin()->first.first - monotonic_ms();
  const int timer_wait = static_cast<int>(std::clamp<int64_t>(until, 0, 60000));
  return max_wait_ms < 0 ? timer_wait : std::min(max_wait_ms, timer_wait);
}

void EventLoop::run_due_timers() {
  const int64_t now = monotonic_ms();
  // Timers added by a callback wait for the next pass, so that a callback
  // re-arming itself for "now" cannot starve the descriptors.
  const TimerId last = next_timer_;
  while (!stopped_) {
    auto it = timers_.begin();
    while (it != timers_.end() && it->first.first <= now && it->first.second >= last) ++it;
    if (it == timers_.end() || it->first.first > now) return;
    Callback fn = std::move(it->second);
    timer_at_.erase(it->first.second);
    timers_.erase(it);
    fn();
  }
}

int EventLoop::run_once(int max_wait_ms) {
  for (size_t i = 0; i < before_wait_.size(); ++i) before_wait_[i]();
  int n = epoll_wait(epfd_, ready_.data(), static_cast<int>(ready_.size()), wait_ms(max_wait_ms));
  if (n < 0) {
    if (errno != EINTR) return -1;
    n = 0;
  }
  for (int i = 0; i < n && !stopped_; ++i) {
    const uint64_t key = ready_[i].data.u64;
    const int fd = static_cast<int>(key & 0xffffffffu);
    const uint32_t generation = static_cast<uint32_t>(key >> 32);
    if (static_cast<size_t>(fd) >= slots_.size()) continue;
    Slot& s = slots_[fd];
    // A descriptor removed, or closed and reused, earlier in this pass.
    if (!s.active || s.generation != generation) continue;
    s.handler(ready_[i].events);
  }
  if (!stopped_) run_due_timers();
  retired_.clear();
  return n;
}

int EventLoop::run() {
  while (!stopped_) {
    if (run_once(-1) < 0) return -1;
  }
  return 0;
}

int64_t monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace zr
