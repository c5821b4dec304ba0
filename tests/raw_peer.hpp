// A hand-made connection to the launcher, for peers that are not ranks.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace e2e {

using Bytes = std::vector<unsigned char>;

// The four big-endian hello words followed by `block` bytes of address.
Bytes hello_bytes(uint32_t version, int32_t rank, int32_t addrlen, int32_t count,
                  size_t block);

class RawPeer {
 public:
  // Connects to address:port; a failed connection fails the current test.
  explicit RawPeer(uint16_t port, const std::string& address = "127.0.0.1");
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool connected() const { return fd_ >= 0; }
  // "127.0.0.1:<port>" as the launcher names this end.
  std::string name() const { return name_; }
  bool send(const Bytes& bytes);
  void close();
  // True once the launcher has closed the connection (end of stream or a
  // reset) within timeout_ms; bytes it sent before are skipped.
  bool wait_closed(int timeout_ms);

 private:
  int fd_ = -1;
  std::string name_;
};

}  // namespace e2e
