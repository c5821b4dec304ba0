// One end of the link between the launcher and an agent: frames in and
// out over a connected TCP socket, through the event loop, with
// heartbeats both ways so that a link that goes silent without closing
// (a partition, a host that froze) is noticed on both sides.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "byte_queue.hpp"
#include "event_loop.hpp"
#include "link_frames.hpp"

namespace zr {

class FrameLink {
 public:
  // Takes a connected socket (made non-blocking here) and owns it.
  FrameLink(EventLoop& loop, int fd, uint32_t max_frame = kDefaultMaxFrame);
  ~FrameLink();
  FrameLink(const FrameLink&) = delete;
  FrameLink& operator=(const FrameLink&) = delete;

  // Handlers may send and close, but must not destroy the link.
  void on_frame(std::function<void(Frame&&)> fn) { on_frame_ = std::move(fn); }
  // Once, when the link ends for any reason but close(): why, in lower
  // case ("closed the connection", "sent no heartbeat for 10 s", ...).
  void on_closed(std::function<void(const std::string&)> fn) { on_closed_ = std::move(fn); }
  // The send queue went from above the high mark to below the low mark.
  void on_room(std::function<void()> fn) { on_room_ = std::move(fn); }

  void send(std::vector<uint8_t> frame);
  void send(const SharedBytes& frame);
  bool full() const { return out_.size() > kHighWater; }

  // A heartbeat every interval_ms, and the link ends when nothing arrives
  // for silence_ms (0: never). Silence is not counted while reading is paused.
  void keep_alive(int64_t interval_ms, int64_t silence_ms);
  // As the ranks' own heartbeats under the job's time limit: one every
  // fifth of it (at least a second apart), silence up to the limit; none
  // when the limit is 0.
  void keep_alive_for(int32_t timeout_s);
  // The peer is about to stop (it passed on a SIGTSTP): its silence until
  // the next frame from it is no failure.
  void excuse_silence() { excused_ = true; }
  // Leaves incoming bytes in the socket, so that the peer slows down.
  void pause_reading();
  void resume_reading();

  // Ends the link now; no handler runs for it.
  void close();
  // Waits (blocking, at most limit_ms) until the queue is sent; true when it was.
  bool flush_blocking(int64_t limit_ms);
  bool open() const { return fd_ >= 0; }
  const sockaddr_in& local_address() const { return local_; }
  const sockaddr_in& peer_address() const { return peer_; }

  static constexpr size_t kHighWater = 1 << 20;
  static constexpr size_t kLowWater = 256 << 10;

 private:
  void serve(uint32_t events);
  void flush();
  void set_interest();
  void fail(const std::string& why);
  void beat();
  void check_silence();

  EventLoop& loop_;
  int fd_;
  sockaddr_in local_{};
  sockaddr_in peer_{};
  FrameReader reader_;
  ByteQueue out_;
  bool was_full_ = false;
  bool writing_ = false;
  bool paused_ = false;
  int64_t interval_ms_ = 0;
  int64_t silence_ms_ = 0;
  int64_t silence_due_ms_ = 0;  // when the silence check was to run
  bool excused_ = false;
  int64_t last_heard_ms_ = 0;
  EventLoop::TimerId beat_timer_ = 0;
  EventLoop::TimerId silence_timer_ = 0;
  SharedBytes heartbeat_;
  std::function<void(Frame&&)> on_frame_;
  std::function<void(const std::string&)> on_closed_;
  std::function<void()> on_room_;
};

}  // namespace zr
