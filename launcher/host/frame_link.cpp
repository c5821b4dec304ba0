#include "frame_link.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "duration_text.hpp"
#include "fd_flags.hpp"
#include "stop_gap.hpp"
#include "system_error.hpp"

namespace zr {

namespace {

// A peer killed with data unread resets the connection instead of closing
// it; to the user both are the same event and read the same.
bool peer_gone(int err) { return err == ECONNRESET || err == EPIPE; }

}  // namespace

FrameLink::FrameLink(EventLoop& loop, int fd, uint32_t max_frame)
    : loop_(loop), fd_(fd), reader_(max_frame) {
  const int one = 1;
  // Frames are whole messages: a barrier release must not wait for more.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  socklen_t len = sizeof local_;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &len);
  len = sizeof peer_;
  getpeername(fd_, reinterpret_cast<sockaddr*>(&peer_), &len);
  heartbeat_ = shared_bytes(encode(Heartbeat{}));
  last_heard_ms_ = monotonic_ms();
  // A link that cannot be served without blocking the loop is no link.
  if (set_nonblocking(fd_) != 0 ||
      loop_.watch(fd_, EPOLLIN | EPOLLRDHUP, [this](uint32_t ev) { serve(ev); }) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

FrameLink::~FrameLink() { close(); }

void FrameLink::close() {
  if (beat_timer_ != 0) loop_.cancel_timer(beat_timer_);
  if (silence_timer_ != 0) loop_.cancel_timer(silence_timer_);
  beat_timer_ = silence_timer_ = 0;
  if (fd_ < 0) return;
  loop_.unwatch(fd_);
  ::close(fd_);
  fd_ = -1;
  out_.clear();
}

void FrameLink::fail(const std::string& why) {
  if (fd_ < 0) return;
  close();
  if (on_closed_) on_closed_(why);
}

void FrameLink::send(std::vector<uint8_t> frame) {
  send(shared_bytes(std::move(frame)));
}

void FrameLink::send(const SharedBytes& frame) {
  if (fd_ < 0 || frame == nullptr || frame->empty()) return;
  out_.push(frame);
  was_full_ = was_full_ || full();
  if (!writing_) flush();
}

void FrameLink::flush() {
  if (fd_ < 0) return;
  if (out_.write_to(fd_, WriteCall::kSend) != 0) {
    fail(peer_gone(errno) ? "closed the connection" : errno_text("send"));
    return;
  }
  set_interest();
  if (was_full_ && out_.size() < kLowWater) {
    was_full_ = false;
    if (on_room_) on_room_();
  }
}

void FrameLink::set_interest() {
  const bool want_out = !out_.empty();
  if (want_out == writing_ && !paused_) return;
  writing_ = want_out;
  uint32_t ev = want_out ? uint32_t{EPOLLOUT} : 0u;
  if (!paused_) ev |= EPOLLIN | EPOLLRDHUP;
  loop_.set_interest(fd_, ev);
}

void FrameLink::pause_reading() {
  if (paused_ || fd_ < 0) return;
  paused_ = true;
  loop_.set_interest(fd_, writing_ ? uint32_t{EPOLLOUT} : 0u);
}

void FrameLink::resume_reading() {
  if (!paused_ || fd_ < 0) return;
  paused_ = false;
  // The peer may well have been quiet for us: count its silence afresh.
  last_heard_ms_ = monotonic_ms();
  loop_.set_interest(fd_, EPOLLIN | EPOLLRDHUP | (writing_ ? uint32_t{EPOLLOUT} : 0u));
}

void FrameLink::serve(uint32_t events) {
  if (events & EPOLLOUT) flush();
  if (fd_ < 0 || paused_) return;
  if (!(events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) return;
  unsigned char buf[65536];
  for (int rounds = 0; rounds < 4 && fd_ >= 0 && !paused_; ++rounds) {
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n < 0) {
      fail(peer_gone(errno) ? "closed the connection" : errno_text("recv"));
      return;
    }
    if (n == 0) {
      fail("closed the connection");
      return;
    }
    last_heard_ms_ = monotonic_ms();
    excused_ = false;
    reader_.push(buf, static_cast<size_t>(n));
    Frame f;
    while (fd_ >= 0 && reader_.next(&f)) {
      if (f.type != FrameType::kHeartbeat && on_frame_) {
        // A handler may hand the link on and have its new owner replace
        // the handler: call a copy.
        const std::function<void(Frame&&)> fn = on_frame_;
        fn(std::move(f));
      }
      f = Frame{};
    }
    if (fd_ >= 0 && !reader_.error().empty()) {
      fail("sent a malformed frame: " + reader_.error());
      return;
    }
    if (static_cast<size_t>(n) < sizeof buf) return;
  }
}

void FrameLink::keep_alive(int64_t interval_ms, int64_t silence_ms) {
  interval_ms_ = interval_ms;
  silence_ms_ = silence_ms;
  last_heard_ms_ = monotonic_ms();
  if (interval_ms_ > 0 && beat_timer_ == 0) {
    beat_timer_ = loop_.add_timer(monotonic_ms() + interval_ms_, [this] { beat(); });
  }
  if (silence_ms_ > 0 && silence_timer_ == 0) {
    silence_due_ms_ = last_heard_ms_ + silence_ms_;
    silence_timer_ = loop_.add_timer(silence_due_ms_, [this] { check_silence(); });
  }
}

void FrameLink::keep_alive_for(int32_t timeout_s) {
  if (timeout_s <= 0) return;
  const int64_t limit = seconds_ms(timeout_s);
  keep_alive(std::max<int64_t>(1000, limit / 5), limit);
}

void FrameLink::beat() {
  beat_timer_ = 0;
  if (fd_ < 0) return;
  // Only on an idle queue: bytes still waiting to go say nothing new.
  if (out_.empty()) send(heartbeat_);
  beat_timer_ = loop_.add_timer(monotonic_ms() + interval_ms_, [this] { beat(); });
}

void FrameLink::check_silence() {
  silence_timer_ = 0;
  if (fd_ < 0) return;
  const int64_t now = monotonic_ms();
  // A check far behind its time means this process was stopped: the
  // peer's bytes wait unread, and its silence is counted afresh.
  if (paused_ || excused_ || overran_by_far(silence_due_ms_, now, silence_ms_)) {
    last_heard_ms_ = now;
  }
  if (now - last_heard_ms_ >= silence_ms_) {
    fail("sent nothing for " + seconds_text(now - last_heard_ms_) + " s");
    return;
  }
  silence_due_ms_ = last_heard_ms_ + silence_ms_;
  silence_timer_ = loop_.add_timer(silence_due_ms_, [this] { check_silence(); });
}

bool FrameLink::flush_blocking(int64_t limit_ms) {
  const int64_t give_up = monotonic_ms() + limit_ms;
  while (fd_ >= 0 && !out_.empty()) {
    flush();
    if (fd_ < 0 || out_.empty()) break;
    const int64_t left = give_up - monotonic_ms();
    if (left <= 0) return false;
    pollfd p{fd_, POLLOUT, 0};
    poll(&p, 1, static_cast<int>(left));
  }
  return fd_ >= 0 || out_.empty();
}

}  // namespace zr
