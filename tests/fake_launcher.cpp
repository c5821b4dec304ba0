#include "fake_launcher.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace zt {

namespace {

[[noreturn]] void die(const char* what) {
  fprintf(stderr, "fake_launcher: %s: %s\n", what, strerror(errno));
  abort();
}

int ms_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until fd is readable; false when the time ran out first.
bool wait_readable(int fd, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, ms_left(deadline));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) die("poll");
  }
}

int32_t be32_at(const Bytes& b, size_t at) {
  return static_cast<int32_t>(uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 |
                              uint32_t{b[at + 2]} << 8 | uint32_t{b[at + 3]});
}

sockaddr_in loopback_any_port() {
  sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  return addr;
}

uint16_t bound_port(int fd) {
  sockaddr_in addr;
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0) die("getsockname");
  return ntohs(addr.sin_port);
}

}  // namespace

std::string Collected::text() const {
  std::string s;
  for (const TimedByte& b : bytes) s.push_back(static_cast<char>(b.byte));
  return s;
}

FakeLauncher::FakeLauncher() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) die("socket");
  sockaddr_in addr = loopback_any_port();
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) die("bind");
  if (listen(listen_fd_, 4) < 0) die("listen");
  port_ = bound_port(listen_fd_);
}

FakeLauncher::~FakeLauncher() {
  if (conn_fd_ >= 0) close(conn_fd_);
  close(listen_fd_);
}

bool FakeLauncher::accept_client(int timeout_ms) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  if (!wait_readable(listen_fd_, deadline)) return false;
  conn_fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  return conn_fd_ >= 0;
}

Bytes FakeLauncher::read_bytes(size_t n, int timeout_ms) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  Bytes out;
  while (out.size() < n && conn_fd_ >= 0 && wait_readable(conn_fd_, deadline)) {
    unsigned char buf[4096];
    ssize_t k = recv(conn_fd_, buf, std::min(sizeof buf, n - out.size()), 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    out.insert(out.end(), buf, buf + k);
  }
  return out;
}

std::optional<Hello> FakeLauncher::read_hello(bool with_pid, int timeout_ms) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  Hello h;
  Bytes words = read_bytes(16, ms_left(deadline));
  if (words.size() != 16) return std::nullopt;
  h.version = static_cast<uint32_t>(be32_at(words, 0));
  h.rank = be32_at(words, 4);
  h.addrlen = be32_at(words, 8);
  h.aggr_count = be32_at(words, 12);
  if (h.addrlen < 0 || h.addrlen > (1 << 20)) return std::nullopt;
  h.address = read_bytes(static_cast<size_t>(h.addrlen), ms_left(deadline));
  if (h.address.size() != static_cast<size_t>(h.addrlen)) return std::nullopt;
  if (with_pid) {
    Bytes pid = read_bytes(4, ms_left(deadline));
    if (pid.size() != 4) return std::nullopt;
    int32_t v;
    memcpy(&v, pid.data(), 4);
    h.pid = v;
  }
  return h;
}

bool FakeLauncher::send(const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t k = ::send(conn_fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    done += static_cast<size_t>(k);
  }
  return true;
}

bool FakeLauncher::send(const std::string& bytes) {
  return send(Bytes(bytes.begin(), bytes.end()));
}

bool FakeLauncher::send_be32(int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  return send(Bytes{static_cast<unsigned char>(u >> 24), static_cast<unsigned char>(u >> 16),
                    static_cast<unsigned char>(u >> 8), static_cast<unsigned char>(u)});
}

bool FakeLauncher::send_host32(int32_t v) {
  Bytes b(4);
  memcpy(b.data(), &v, 4);
  return send(b);
}

Collected FakeLauncher::collect(int duration_ms, std::optional<unsigned char> stop_at) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(duration_ms);
  Collected c;
  while (conn_fd_ >= 0 && wait_readable(conn_fd_, deadline)) {
    unsigned char buf[4096];
    // One byte at a time when a stop byte is awaited, so nothing after it
    // is taken away from the next step of the script.
    ssize_t k = recv(conn_fd_, buf, stop_at ? 1 : sizeof buf, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      c.closed = true;
      break;
    }
    const Clock::time_point at = Clock::now();
    for (ssize_t i = 0; i < k; ++i) c.bytes.push_back(TimedByte{buf[i], at});
    if (stop_at && buf[0] == *stop_at) break;
  }
  return c;
}

void FakeLauncher::close_client() {
  if (conn_fd_ >= 0) close(conn_fd_);
  conn_fd_ = -1;
}

void FakeLauncher::reset_client() {
  if (conn_fd_ < 0) return;
  linger lg{1, 0};
  if (setsockopt(conn_fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) < 0) die("setsockopt");
  close_client();
}

uint16_t refused_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  sockaddr_in addr = loopback_any_port();
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) die("bind");
  uint16_t port = bound_port(fd);
  close(fd);
  return port;
}

}  // namespace zt
