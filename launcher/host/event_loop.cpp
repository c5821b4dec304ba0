#include "event_loop.hpp"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <system_error>

namespace zr {

EventLoop::EventLoop() : epfd_(epoll_create1(EPOLL_CLOEXEC)), buffer_(1024) {
  if (epfd_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
}

EventLoop::~EventLoop() { close(epfd_); }

int EventLoop::add(int fd, uint32_t events, uint64_t token) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = token;
  return epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
}

int EventLoop::modify(int fd, uint32_t events, uint64_t token) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = token;
  return epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev);
}

int EventLoop::remove(int fd) { return epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr); }

int EventLoop::wait(int timeout_ms, std::vector<epoll_event>* ready) {
  int n = epoll_wait(epfd_, buffer_.data(), static_cast<int>(buffer_.size()), timeout_ms);
  ready->clear();
  if (n < 0) return errno == EINTR ? 0 : -1;
  ready->assign(buffer_.begin(), buffer_.begin() + n);
  return n;
}

int64_t monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace zr
