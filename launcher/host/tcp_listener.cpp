#include "tcp_listener.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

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

}  // namespace zr
