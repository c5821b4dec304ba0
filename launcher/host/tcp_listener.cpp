#include "tcp_listener.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

#include "system_error.hpp"

namespace zr {

int listen_tcp(const std::string& address, uint16_t port, sockaddr_in* bound) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
    throw std::runtime_error("cannot listen on '" + address + "': not an IPv4 address");
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) fail_setup("socket");
  auto fail = [fd](const std::string& text) {
    ::close(fd);
    throw std::runtime_error(text);
  };
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    fail("bind " + address + ": " + strerror(errno));
  }
  // The kernel cuts any backlog down to net.core.somaxconn without a word:
  // asking for INT_MAX gets all that this host allows. A wire-up of
  // thousands of ranks connects all at once, and a fixed number (even
  // SOMAXCONN) would be a lower cap on hosts tuned for more.
  if (listen(fd, INT_MAX) != 0) fail(errno_text("listen"));
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    fail(errno_text("getsockname"));
  }
  *bound = a;
  return fd;
}

int accept_pending(int listener,
                   const std::function<void(int fd, const sockaddr_in& peer)>& take) {
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      take(fd, peer);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

namespace {

// How long a listener out of descriptors is left alone. A descriptor frees
// up when a connection, a rank's pipe or a link closes, which the loop goes
// on serving meanwhile; a connection in the backlog is not lost by waiting,
// and its peer waits seconds for an answer, so a tenth of a second is not
// felt, while one failed accept4 ten times a second costs nothing next to
// a core spinning on it.
constexpr int64_t kStarvedRetryMs = 100;

}  // namespace

TcpListener::TcpListener(EventLoop& loop, const std::string& address, uint16_t port, Take take,
                         Report report)
    : loop_(loop), take_(std::move(take)), report_(std::move(report)) {
  fd_ = listen_tcp(address, port, &address_);
  if (loop_.watch(fd_, EPOLLIN, [this](uint32_t) { ready(); }) != 0) {
    const std::string text = errno_text("epoll_ctl");
    ::close(fd_);
    throw std::runtime_error(text);
  }
}

TcpListener::~TcpListener() {
  if (retry_ != 0) loop_.cancel_timer(retry_);
  if (loop_.watching(fd_)) loop_.unwatch(fd_);
  ::close(fd_);
}

void TcpListener::ready() {
  if (take_waiting()) return;
  // Level-triggered, the waiting connection would wake every pass.
  loop_.unwatch(fd_);
  back_off();
}

void TcpListener::retry() {
  retry_ = 0;
  if (!take_waiting()) {
    back_off();
    return;
  }
  if (loop_.watch(fd_, EPOLLIN, [this](uint32_t) { ready(); }) != 0) {
    report_(errno_text("epoll_ctl"));
    back_off();
  }
}

// False while out of descriptors.
bool TcpListener::take_waiting() {
  if (accept_pending(fd_, take_) == 0) {
    if (starved_) {
      starved_ = false;
      report_("accepting connections again");
    }
    return true;
  }
  if (errno != EMFILE && errno != ENFILE) {
    report_(errno_text("accept4"));
    return true;
  }
  if (!starved_) {
    starved_ = true;
    report_(errno_text("accept4") + "; new connections wait until a descriptor is free");
  }
  return false;
}

void TcpListener::back_off() {
  retry_ = loop_.add_timer(monotonic_ms() + kStarvedRetryMs, [this] { retry(); });
}

}  // namespace zr
