// A launcher stand-in that a test scripts step by step: it listens on
// 127.0.0.1 at a port of the system's choosing, takes one client connection,
// and reads, sends, stays silent, closes or resets as the test says. Every
// wait has a time limit.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace zt {

using Bytes = std::vector<unsigned char>;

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
  bool closed = false;  // the client ended the stream (or reset it)
  std::string text() const;
};

class FakeLauncher {
 public:
  FakeLauncher();
  ~FakeLauncher();
  FakeLauncher(const FakeLauncher&) = delete;
  FakeLauncher& operator=(const FakeLauncher&) = delete;

  uint16_t port() const { return port_; }

  // Waits for the client's connection.
  bool accept_client(int timeout_ms = 10000);

  // Reads up to n bytes, fewer when the stream ends or the time runs out.
  Bytes read_bytes(size_t n, int timeout_ms = 10000);

  // Reads the hello: the four words, then addrlen address bytes, then the
  // process id when with_pid. Empty when any field did not arrive in full.
  std::optional<Hello> read_hello(bool with_pid, int timeout_ms = 10000);

  // Reply and control bytes. Sends never raise SIGPIPE.
  bool send(const Bytes& bytes);
  bool send(const std::string& bytes);
  bool send_be32(int32_t v);
  bool send_host32(int32_t v);

  // Reads what the client sends, each byte with its arrival time, for
  // duration_ms or until the stream ends or, when stop_at is given, until
  // that byte has arrived.
  Collected collect(int duration_ms, std::optional<unsigned char> stop_at = {});

  // Ends the connection in order, or with a reset (SO_LINGER 0).
  void close_client();
  void reset_client();

 private:
  int listen_fd_ = -1;
  int conn_fd_ = -1;
  uint16_t port_ = 0;
};

// A port on 127.0.0.1 with nothing listening: bound once, then released.
uint16_t refused_port();

}  // namespace zt
