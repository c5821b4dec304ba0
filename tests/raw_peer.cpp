#include "raw_peer.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

namespace e2e {

Bytes hello_bytes(uint32_t version, int32_t rank, int32_t addrlen, int32_t count, size_t block) {
  Bytes b;
  for (uint32_t word : {version, static_cast<uint32_t>(rank), static_cast<uint32_t>(addrlen),
                        static_cast<uint32_t>(count)}) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<unsigned char>(word >> shift));
  }
  for (size_t i = 0; i < block; ++i) b.push_back(static_cast<unsigned char>(i));
  return b;
}

RawPeer::RawPeer(uint16_t port, const std::string& address) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (fd_ < 0 || inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1 ||
      connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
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

RawPeer::~RawPeer() { close(); }

void RawPeer::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawPeer::send(const Bytes& bytes) {
  size_t done = 0;
  while (fd_ >= 0 && done < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return fd_ >= 0;
}

bool RawPeer::wait_closed(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (fd_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
  return false;
}

}  // namespace e2e
