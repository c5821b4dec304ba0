// Listening for TCP connections over IPv4, and taking them, the same way
// for every door of this host: the ranks' listener and the agents'.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include <functional>
#include <string>

#include "event_loop.hpp"

namespace zr {

// A close-on-exec, non-blocking socket listening on an IPv4 address and
// port (0: one the kernel picks), with the address it is bound to in
// *bound; the caller owns it. Throws std::runtime_error: "cannot listen on
// 'X': not an IPv4 address", "bind X: <error>", or "<call>: <error>".
int listen_tcp(const std::string& address, uint16_t port, sockaddr_in* bound);

// Accepts every connection waiting on a non-blocking listener, each one
// close-on-exec and non-blocking, and hands it with its peer's address to
// `take`, which owns it from then on. Interrupted calls and connections
// reset before they were taken are passed over. 0 once none waits, or -1
// with errno (named "accept4") on any other failure, such as running out
// of descriptors: the connection is left waiting and the call returns
// rather than retrying what would fail again.
int accept_pending(int listener, const std::function<void(int fd, const sockaddr_in& peer)>& take);

// A listener the loop watches, handing every connection to `take` as
// accept_pending does, and telling `report` of failures (a line without its
// end). Out of descriptors (EMFILE, ENFILE), the connections stay in the
// backlog and the listener is left alone for a short while instead of
// failing on every pass of the loop; that is told once when it starts and
// once when accepting works again, not on every attempt.
class TcpListener {
 public:
  using Take = std::function<void(int fd, const sockaddr_in& peer)>;
  using Report = std::function<void(const std::string& text)>;

  // Port 0: one the kernel picks. Throws std::runtime_error as listen_tcp
  // does, or "epoll_ctl: <error>".
  TcpListener(EventLoop& loop, const std::string& address, uint16_t port, Take take,
              Report report);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  const sockaddr_in& address() const { return address_; }

 private:
  void ready();
  void retry();
  bool take_waiting();
  void back_off();

  EventLoop& loop_;
  Take take_;
  Report report_;
  int fd_ = -1;
  sockaddr_in address_{};
  bool starved_ = false;
  EventLoop::TimerId retry_ = 0;
};

}  // namespace zr
