#include "wire_fixture.hpp"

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

#include <gtest/gtest.h>

namespace zt {

namespace {

[[noreturn]] void die(const char* what) {
  fprintf(stderr, "wire_fixture: %s: %s\n", what, strerror(errno));
  abort();
}

int ms_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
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

sockaddr_in address_any_port(const std::string& address) {
  sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    errno = EINVAL;
    die(("inet_pton " + address).c_str());
  }
  return addr;
}

uint16_t bound_port(int fd) {
  sockaddr_in addr;
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0) die("getsockname");
  return ntohs(addr.sin_port);
}

}  // namespace

void put_be32(Bytes& b, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<unsigned char>(v >> shift));
}

uint32_t be32_at(const Bytes& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | uint32_t{b[at + 3]};
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes hello_bytes(uint32_t version, int32_t rank, int32_t addrlen, int32_t count, size_t block) {
  Bytes b;
  for (uint32_t word : {version, static_cast<uint32_t>(rank), static_cast<uint32_t>(addrlen),
                        static_cast<uint32_t>(count)}) {
    put_be32(b, word);
  }
  for (size_t i = 0; i < block; ++i) b.push_back(static_cast<unsigned char>(i));
  return b;
}

Bytes pattern(size_t n, unsigned char seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed + 3 * i);
  return b;
}

std::string hex(const Bytes& b) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

std::string Collected::text() const {
  std::string s;
  for (const TimedByte& b : bytes) s.push_back(static_cast<char>(b.byte));
  return s;
}

WireStream::~WireStream() { close(); }

bool WireStream::send(const Bytes& bytes) {
  size_t done = 0;
  while (fd_ >= 0 && done < bytes.size()) {
    ssize_t k = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    done += static_cast<size_t>(k);
  }
  return fd_ >= 0;
}

bool WireStream::send(const std::string& bytes) { return send(bytes_of(bytes)); }

bool WireStream::send_be32(int32_t v) {
  Bytes b;
  put_be32(b, static_cast<uint32_t>(v));
  return send(b);
}

bool WireStream::send_host32(int32_t v) {
  Bytes b(4);
  memcpy(b.data(), &v, 4);
  return send(b);
}

Bytes WireStream::read_bytes(size_t n, int timeout_ms) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  Bytes out;
  while (out.size() < n && fd_ >= 0 && wait_readable(fd_, deadline)) {
    unsigned char buf[4096];
    ssize_t k = recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    out.insert(out.end(), buf, buf + k);
  }
  return out;
}

Collected WireStream::collect(int duration_ms, std::optional<unsigned char> stop_at) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(duration_ms);
  Collected c;
  while (fd_ >= 0 && wait_readable(fd_, deadline)) {
    unsigned char buf[4096];
    // One byte at a time when a stop byte is awaited, so nothing after it
    // is taken away from the next step of the script.
    ssize_t k = recv(fd_, buf, stop_at ? 1 : sizeof buf, 0);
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

bool WireStream::wait_closed(int timeout_ms) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (fd_ >= 0) {
    if (!wait_readable(fd_, deadline)) return false;
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
  return false;
}

void WireStream::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void WireStream::reset() {
  if (fd_ < 0) return;
  linger lg{1, 0};
  if (setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) < 0) die("setsockopt");
  close();
}

RawPeer::RawPeer(uint16_t port, const std::string& address) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to = address_any_port(address);
  to.sin_port = htons(port);
  if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ADD_FAILURE() << "cannot connect to " << address << ":" << port << ": " << strerror(errno);
    close();
    return;
  }
  sockaddr_in me{};
  socklen_t len = sizeof me;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&me), &len);
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &me.sin_addr, text, sizeof text);
  name_ = std::string(text) + ":" + std::to_string(ntohs(me.sin_port));
}

FakeLauncher::FakeLauncher(const std::string& address) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) die("socket");
  sockaddr_in addr = address_any_port(address);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) die("bind");
  if (listen(listen_fd_, 4) < 0) die("listen");
  port_ = bound_port(listen_fd_);
}

FakeLauncher::~FakeLauncher() { ::close(listen_fd_); }

bool FakeLauncher::accept_client(int timeout_ms) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  if (!wait_readable(listen_fd_, deadline)) return false;
  close();
  fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  return fd_ >= 0;
}

std::optional<Hello> FakeLauncher::read_hello(bool with_pid, int timeout_ms) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  Hello h;
  Bytes words = read_bytes(16, ms_left(deadline));
  if (words.size() != 16) return std::nullopt;
  h.version = be32_at(words, 0);
  h.rank = static_cast<int32_t>(be32_at(words, 4));
  h.addrlen = static_cast<int32_t>(be32_at(words, 8));
  h.aggr_count = static_cast<int32_t>(be32_at(words, 12));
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

uint16_t refused_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  sockaddr_in addr = address_any_port("127.0.0.1");
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) die("bind");
  uint16_t port = bound_port(fd);
  ::close(fd);
  return port;
}

}  // namespace zt
