// Bytes waiting to go out on one descriptor, in order, written as the
// descriptor takes them. A buffer shared with other queues (one table for
// every rank) is held, never copied; bytes given by pointer are copied
// once, into a chunk that the bytes after them join. Chunks are let go as
// soon as they are sent, so a queue that never empties holds what waits
// and at most one chunk's worth more.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <memory>
#include <vector>

#include "rank_server.hpp"

namespace zr {

// How bytes reach a descriptor. kWrite: write(2), for pipes, terminals and
// files. kSend: send(2) with MSG_NOSIGNAL, so that a peer that went away
// shows as EPIPE rather than as a signal, and with MSG_DONTWAIT, so that a
// socket shared with other processes never blocks us and stays blocking
// for them.
enum class WriteCall { kWrite, kSend };

// Writes until all n bytes went or the descriptor would block: how many
// went, or -1 with errno when a write failed.
ssize_t write_now(int fd, const void* bytes, size_t n, WriteCall call);

class ByteQueue {
 public:
  // Queues bytes [from, end) of a buffer that others may hold as well.
  void push(SharedBytes bytes, size_t from = 0);
  // Queues a copy of n bytes.
  void append(const void* bytes, size_t n);

  // Bytes waiting.
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear();

  // Writes from the front until the queue is empty or the descriptor would
  // block, as many chunks per call as it takes. 0, or -1 with errno when a
  // write failed: what went before is off the queue, the rest waits.
  int write_to(int fd, WriteCall call);

 private:
  struct Chunk {
    SharedBytes bytes;
    size_t from = 0;  // bytes before it are sent, or were never queued
  };
  void consume(size_t n);

  std::vector<Chunk> chunks_;
  size_t head_ = 0;  // the first chunk not sent yet
  size_t size_ = 0;
  // The last chunk while append() may add to it: the queue's own copy.
  std::shared_ptr<std::vector<unsigned char>> tail_;
};

}  // namespace zr
