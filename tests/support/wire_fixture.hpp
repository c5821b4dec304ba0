// Hand-made ends of the wire: the bytes of hellos and tables, a connection
// to a listener that is not a rank (RawPeer), and a launcher stand-in that
// a test scripts step by step (FakeLauncher). Every wait has a time limit
// and sends never raise SIGPIPE.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "subprocess.hpp"

namespace zt {

using Bytes = std::vector<unsigned char>;

void put_be32(Bytes& b, uint32_t v);
uint32_t be32_at(const Bytes& b, size_t at);
Bytes bytes_of(const std::string& s);

// The four big-endian hello words followed by `block` bytes of address.
Bytes hello_bytes(uint32_t version, int32_t rank, int32_t addrlen, int32_t count, size_t block);

// n bytes of a pattern that differs from the guard, the address block and
// between calls with a different seed.
Bytes pattern(size_t n, unsigned char seed);
std::string hex(const Bytes& b);

// The client's hello, field by field.
struct Hello {
  uint32_t version = 0;
  int32_t rank = 0;
  int32_t addrlen = 0;
  int32_t aggr_count = 0;
  Bytes address;
  std::optional<int32_t> pid;  // host byte order on the wire
};

struct TimedByte {
  unsigned char byte;
  Clock::time_point at;
};

struct Collected {
  std::vector<TimedByte> bytes;
  bool closed = false;  // the other end ended the stream (or reset it)
  std::string text() const;
};

// One connected stream.
class WireStream {
 public:
  WireStream() = default;
  ~WireStream();
  WireStream(const WireStream&) = delete;
  WireStream& operator=(const WireStream&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool send(const Bytes& bytes);
  bool send(const std::string& bytes);
  bool send_be32(int32_t v);
  bool send_host32(int32_t v);

  // Reads up to n bytes, fewer when the stream ends or the time runs out.
  Bytes read_bytes(size_t n, int timeout_ms = 10000);

  // Reads what the other end sends, each byte with its arrival time, for
  // duration_ms or until the stream ends or, when stop_at is given, until
  // that byte has arrived (nothing after it is taken).
  Collected collect(int duration_ms, std::optional<unsigned char> stop_at = {});

  // True once the other end has closed the stream (end of stream or a
  // reset) within timeout_ms; bytes it sent before are skipped.
  bool wait_closed(int timeout_ms);

  // Ends the connection in order, or with a reset (SO_LINGER 0).
  void close();
  void reset();

 protected:
  int fd_ = -1;
};

// A connection to a listener (the launcher's, an agent's) from a peer that
// is not one of its ranks.
class RawPeer : public WireStream {
 public:
  // Connects to address:port; a failed connection fails the current test.
  explicit RawPeer(uint16_t port, const std::string& address = "127.0.0.1");
  // "127.0.0.1:<port>", as the listener names this end.
  std::string name() const { return name_; }

 private:
  std::string name_;
};

// A launcher stand-in: listens at a port of the system's choosing and
// takes one connection.
class FakeLauncher : public WireStream {
 public:
  explicit FakeLauncher(const std::string& address = "127.0.0.1");
  ~FakeLauncher();

  uint16_t port() const { return port_; }

  bool accept_client(int timeout_ms = 10000);

  // Reads the hello: the four words, then addrlen address bytes, then the
  // process id when with_pid. Empty when any field did not arrive in full.
  std::optional<Hello> read_hello(bool with_pid, int timeout_ms = 10000);

  void close_client() { close(); }
  void reset_client() { reset(); }

 private:
  int listen_fd_ = -1;
  uint16_t port_ = 0;
};

// A port on 127.0.0.1 with nothing listening: bound once, then released.
uint16_t refused_port();

}  // namespace zt
