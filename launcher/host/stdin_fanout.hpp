// Standard input for the ranks that take it: each such rank reads its own
// pipe, and every byte given goes to each of them, written without ever
// blocking the event loop. A rank that stops reading holds up the source
// (full()), not the launcher's memory; a rank that closes its end or ends
// is simply fed no more.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "byte_queue.hpp"
#include "event_loop.hpp"

namespace zr {

class StdinFanout {
 public:
  explicit StdinFanout(EventLoop& loop, size_t high_water = 256 * 1024);
  ~StdinFanout();
  StdinFanout(const StdinFanout&) = delete;
  StdinFanout& operator=(const StdinFanout&) = delete;

  // Makes the rank's pipe and returns the end the rank reads (close-on-exec
  // here: the spawner dup2s it), or -1 with errno from pipe2 or fcntl.
  int open(int32_t rank);
  // After the spawn, whether it worked: the launcher's copy of the rank's end goes.
  void spawned(int32_t rank);

  void write(const char* bytes, size_t n);
  // No more input: each pipe closes once what waits for it is written.
  void end();

  // True while some rank has more than high_water bytes waiting; on_room
  // runs when none has any more.
  bool full() const;
  void on_room(std::function<void()> fn) { on_room_ = std::move(fn); }

 private:
  struct Pipe {
    int32_t rank = -1;
    int fd = -1;        // the launcher's end, non-blocking
    int child_fd = -1;  // the rank's end until it is spawned
    ByteQueue queue;
    bool watching = false;
  };
  void flush(Pipe& p);
  void wait_for_room(Pipe& p);
  void drop(Pipe& p);
  void close_if_done(Pipe& p);

  EventLoop& loop_;
  size_t high_;
  std::vector<Pipe> pipes_;
  bool ended_ = false;
  bool was_full_ = false;
  std::function<void()> on_room_;
};

}  // namespace zr
