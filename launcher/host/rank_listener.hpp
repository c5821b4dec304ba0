// The socket ranks connect to, and their connections: bytes in go to a
// ConnectionHandler, bytes out wait in per-connection queues of shared
// buffers, so that one table goes to every rank without a copy each.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "byte_queue.hpp"
#include "connection_bytes.hpp"
#include "event_loop.hpp"
#include "tcp_listener.hpp"

namespace zr {

class ConnectionHandler {
 public:
  virtual ~ConnectionHandler() = default;
  virtual void on_open(ConnId conn, int64_t now_ms) = 0;
  virtual void on_data(ConnId conn, const unsigned char* bytes, size_t n, int64_t now_ms) = 0;
  // End of stream or an error; the listener closes the connection after,
  // unless the handler already did.
  virtual void on_close(ConnId conn, int64_t now_ms) = 0;
};

class RankListener {
 public:
  // Binds to an IPv4 address (port chosen by the kernel) and listens.
  // Throws std::runtime_error: "cannot listen on 'X': not an IPv4 address",
  // "bind X: <error>", or "<call>: <error>".
  RankListener(EventLoop& loop, const std::string& address, ConnectionHandler& handler);
  ~RankListener();
  RankListener(const RankListener&) = delete;
  RankListener& operator=(const RankListener&) = delete;

  int port() const { return ntohs(listener_.address().sin_port); }

  // Queue bytes for a connection, in order; sent as the socket takes them.
  void send(ConnId conn, const SharedBytes& bytes);
  void send_byte(ConnId conn, unsigned char byte);
  // Closes once what is queued has gone (or the peer went).
  void close(ConnId conn);
  // Closes every connection now, and every later one as soon as accepted.
  void close_all_and_refuse();

  // The two ends of a connection; false when it is not open.
  bool endpoints(ConnId conn, sockaddr_in* local, sockaddr_in* peer) const;
  int64_t open_connections() const { return open_; }

  // Told of failed calls and of accepting stalled for want of descriptors
  // (a line without its end), and of every closed connection.
  void on_error(std::function<void(const std::string&)> fn) { on_error_ = std::move(fn); }
  void on_closed(std::function<void()> fn) { on_closed_ = std::move(fn); }

 private:
  struct Conn {
    int fd = -1;
    ConnId id = 0;
    sockaddr_in local{};
    sockaddr_in peer{};
    ByteQueue out;
    bool writing = false;
    bool close_when_flushed = false;
  };

  Conn* find(ConnId id);
  const Conn* find(ConnId id) const;
  void take(int fd, const sockaddr_in& peer);
  void serve(Conn& c, uint32_t events);
  void flush(Conn& c);
  void drop(Conn& c);

  EventLoop& loop_;
  ConnectionHandler& handler_;
  std::vector<Conn> conns_;  // indexed by descriptor
  uint32_t generation_ = 0;
  int64_t open_ = 0;
  bool refusing_ = false;
  std::function<void(const std::string&)> on_error_;
  std::function<void()> on_closed_;
  TcpListener listener_;  // last: its handlers use the rest
};

}  // namespace zr
