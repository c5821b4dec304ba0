// A small epoll loop: descriptors registered with a 64-bit token.
#pragma once

#include <stdint.h>
#include <sys/epoll.h>

#include <vector>

namespace zr {

class EventLoop {
 public:
  EventLoop();  // throws std::system_error when epoll cannot be made
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Results are 0 or -1 with errno, named as the system call that failed.
  int add(int fd, uint32_t events, uint64_t token);
  int modify(int fd, uint32_t events, uint64_t token);
  int remove(int fd);

  // Waits up to timeout_ms (-1: no limit) and fills `ready`; an interrupted
  // wait returns 0 events. -1 with errno on failure.
  int wait(int timeout_ms, std::vector<epoll_event>* ready);

 private:
  int epfd_;
  std::vector<epoll_event> buffer_;
};

// Milliseconds of a clock that never jumps.
int64_t monotonic_ms();

}  // namespace zr
