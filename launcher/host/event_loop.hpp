// The launcher's one event loop: descriptors carry their own handlers, and
// timers run callbacks at a monotonic time, so that a new kind of
// descriptor (a listener, a pipe, a link to another host) plugs in without
// a central dispatch to edit.
#pragma once

#include <stdint.h>
#include <sys/epoll.h>

#include <functional>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zr {

class EventLoop {
 public:
  // Called with the epoll event bits that were ready.
  using Handler = std::function<void(uint32_t events)>;
  using Callback = std::function<void()>;
  using TimerId = uint64_t;

  EventLoop();  // throws std::system_error when epoll cannot be made
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Results are 0 or -1 with errno, named as the system call that failed
  // (epoll_ctl). A descriptor has at most one handler; `events` is its
  // interest (EPOLLIN, EPOLLOUT, EPOLLRDHUP ...).
  int watch(int fd, uint32_t events, Handler handler);
  int set_interest(int fd, uint32_t events);
  // Safe from inside any handler, its own included; events already
  // collected for the descriptor are dropped. Close the descriptor after.
  int unwatch(int fd);
  // As unwatch, for a descriptor about to be closed that shares its open
  // file with no other descriptor: the close takes it out of epoll, which
  // saves a system call per descriptor when thousands end together.
  void forget(int fd);
  bool watching(int fd) const;

  // One-shot timer at a CLOCK_MONOTONIC time in ms (see monotonic_ms);
  // a time in the past runs on the next pass. Ids are never reused.
  TimerId add_timer(int64_t at_ms, Callback fn);
  // False when the timer already ran or was cancelled.
  bool cancel_timer(TimerId id);

  // Runs before every wait, in the order added: for owners whose deadlines
  // move with every event (re-arming a timer) or that redraw state.
  void add_before_wait(Callback fn);

  // One pass: the before-wait hooks, a wait of at most max_wait_ms (-1: until
  // a descriptor or timer is ready; cut short by the earliest timer), the
  // handlers of the ready descriptors, then every timer that is due.
  // Returns the number of descriptor events, or -1 with errno when
  // epoll_wait failed (an interrupted wait counts as 0).
  int run_once(int max_wait_ms = -1);
  // Passes until stop(); -1 with errno when a wait fails.
  int run();
  void stop() { stopped_ = true; }
  bool stopped() const { return stopped_; }

 private:
  struct Slot {
    Handler handler;
    uint32_t generation = 0;
    bool active = false;
  };
  void run_due_timers();
  int wait_ms(int max_wait_ms) const;

  int epfd_;
  std::vector<epoll_event> ready_;
  std::vector<Slot> slots_;  // by descriptor
  uint32_t generation_ = 0;
  // Handlers removed during a pass live until it ends: one may be running.
  std::vector<Handler> retired_;
  std::map<std::pair<int64_t, TimerId>, Callback> timers_;
  std::unordered_map<TimerId, int64_t> timer_at_;
  TimerId next_timer_ = 1;
  std::vector<Callback> before_wait_;
  bool stopped_ = false;
};

// Milliseconds of a clock that never jumps.
int64_t monotonic_ms();

}  // namespace zr
