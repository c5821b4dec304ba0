#include "rank_listener.hpp"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include "system_error.hpp"

namespace zr {

RankListener::RankListener(EventLoop& loop, const std::string& address, ConnectionHandler& handler)
    : loop_(loop),
      handler_(handler),
      listener_(
          loop, address, 0, [this](int fd, const sockaddr_in& peer) { take(fd, peer); },
          [this](const std::string& text) {
            if (on_error_) on_error_(text);
          }) {}

RankListener::~RankListener() {
  for (Conn& c : conns_) {
    if (c.fd < 0) continue;
    loop_.unwatch(c.fd);
    ::close(c.fd);
  }
}

RankListener::Conn* RankListener::find(ConnId id) {
  const size_t fd = static_cast<size_t>(id & 0xffffffffu);
  if (fd >= conns_.size() || conns_[fd].fd < 0 || conns_[fd].id != id) return nullptr;
  return &conns_[fd];
}

const RankListener::Conn* RankListener::find(ConnId id) const {
  return const_cast<RankListener*>(this)->find(id);
}

void RankListener::take(int fd, const sockaddr_in& peer) {
  if (refusing_) {
    ::close(fd);
    return;
  }
  if (static_cast<size_t>(fd) >= conns_.size()) conns_.resize(static_cast<size_t>(fd) + 64);
  Conn& c = conns_[fd];
  c = Conn{};
  c.fd = fd;
  c.id = (static_cast<uint64_t>(++generation_ & 0x7fffffffu) << 32) | static_cast<uint32_t>(fd);
  c.peer = peer;
  socklen_t len = sizeof c.local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&c.local), &len);
  const ConnId id = c.id;
  auto on_ready = [this, id](uint32_t events) {
    if (Conn* conn = find(id)) serve(*conn, events);
  };
  if (loop_.watch(fd, EPOLLIN | EPOLLRDHUP, on_ready) != 0) {
    if (on_error_) on_error_(errno_text("epoll_ctl"));
    ::close(fd);
    c.fd = -1;
    return;
  }
  ++open_;
  handler_.on_open(id, monotonic_ms());
}

void RankListener::serve(Conn& c, uint32_t events) {
  const ConnId id = c.id;
  if (events & EPOLLOUT) {
    flush(c);
    if (find(id) == nullptr) return;
  }
  if (!(events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) return;
  unsigned char buf[65536];
  // A few reads per wake-up, so that one chatty rank cannot hold the loop.
  for (int rounds = 0; rounds < 4 && !refusing_; ++rounds) {
    ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n > 0) {
      handler_.on_data(id, buf, static_cast<size_t>(n), monotonic_ms());
      if (find(id) == nullptr) return;
      if (static_cast<size_t>(n) < sizeof buf) return;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // End of stream or an error such as a reset.
    loop_.forget(c.fd);
    handler_.on_close(id, monotonic_ms());
    if (Conn* still = find(id)) drop(*still);
    return;
  }
}

void RankListener::flush(Conn& c) {
  // On an error the peer is gone; reading will report it.
  if (c.out.write_to(c.fd, WriteCall::kSend) != 0) c.out.clear();
  const bool pending = !c.out.empty();
  if (!pending && c.close_when_flushed) {
    drop(c);
    return;
  }
  if (pending != c.writing) {
    c.writing = pending;
    loop_.set_interest(c.fd, EPOLLIN | EPOLLRDHUP | (pending ? uint32_t{EPOLLOUT} : 0u));
  }
}

void RankListener::drop(Conn& c) {
  // The connection's descriptor is its only one: closing it leaves epoll.
  loop_.forget(c.fd);
  ::close(c.fd);
  c = Conn{};
  --open_;
  if (on_closed_) on_closed_();
}

void RankListener::send(ConnId conn, const SharedBytes& bytes) {
  Conn* c = find(conn);
  if (c == nullptr || bytes == nullptr || bytes->empty()) return;
  c->out.push(bytes);
  if (!c->writing) flush(*c);
}

void RankListener::send_byte(ConnId conn, unsigned char byte) {
  // One shared buffer per byte value: acknowledgements never allocate.
  static std::vector<SharedBytes> single(256);
  if (single[byte] == nullptr) {
    single[byte] = std::make_shared<const std::vector<unsigned char>>(1, byte);
  }
  send(conn, single[byte]);
}

void RankListener::close(ConnId conn) {
  Conn* c = find(conn);
  if (c == nullptr) return;
  if (c->out.empty()) {
    drop(*c);
  } else {
    c->close_when_flushed = true;
  }
}

void RankListener::close_all_and_refuse() {
  refusing_ = true;
  for (Conn& c : conns_) {
    if (c.fd >= 0) drop(c);
  }
}

bool RankListener::endpoints(ConnId conn, sockaddr_in* local, sockaddr_in* peer) const {
  const Conn* c = find(conn);
  if (c == nullptr) return false;
  if (local != nullptr) *local = c->local;
  if (peer != nullptr) *peer = c->peer;
  return true;
}

}  // namespace zr
