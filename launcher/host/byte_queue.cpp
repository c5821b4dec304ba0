#include "byte_queue.hpp"

#include <errno.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace zr {

namespace {

// Appended bytes join the last chunk until it holds this much: big enough
// that a backed-up stream is written in few calls, small enough that the
// sent front of a chunk that never drains is soon let go.
constexpr size_t kTailBytes = 64 * 1024;
// Chunks gathered into one call.
constexpr int kGather = 64;
// Sent chunks at the front are only moved out once there are this many and
// they are at least half the queue: a few pointer moves per chunk at most.
constexpr size_t kCompactAfter = 64;

ssize_t put(int fd, const iovec* iov, int count, WriteCall call) {
  if (call == WriteCall::kSend) {
    constexpr int flags = MSG_NOSIGNAL | MSG_DONTWAIT;
    if (count == 1) return send(fd, iov->iov_base, iov->iov_len, flags);
    msghdr m{};
    m.msg_iov = const_cast<iovec*>(iov);
    m.msg_iovlen = static_cast<size_t>(count);
    return sendmsg(fd, &m, flags);
  }
  return count == 1 ? write(fd, iov->iov_base, iov->iov_len) : writev(fd, iov, count);
}

}  // namespace

ssize_t write_now(int fd, const void* bytes, size_t n, WriteCall call) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  size_t done = 0;
  while (done < n) {
    const iovec v{const_cast<unsigned char*>(p + done), n - done};
    const ssize_t w = put(fd, &v, 1, call);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w == 0 || errno == EAGAIN || errno == EWOULDBLOCK) break;
    return -1;
  }
  return static_cast<ssize_t>(done);
}

void ByteQueue::push(SharedBytes bytes, size_t from) {
  if (bytes == nullptr || from >= bytes->size()) return;
  size_ += bytes->size() - from;
  chunks_.push_back(Chunk{std::move(bytes), from});
  // Bytes appended later go after this buffer, not into the one before it.
  tail_.reset();
}

void ByteQueue::append(const void* bytes, size_t n) {
  if (n == 0) return;
  if (tail_ == nullptr || tail_->size() >= kTailBytes) {
    tail_ = std::make_shared<std::vector<unsigned char>>();
    chunks_.push_back(Chunk{tail_, 0});
  }
  const auto* p = static_cast<const unsigned char*>(bytes);
  tail_->insert(tail_->end(), p, p + n);
  size_ += n;
}

void ByteQueue::clear() {
  chunks_.clear();
  head_ = 0;
  size_ = 0;
  tail_.reset();
}

void ByteQueue::consume(size_t n) {
  size_ -= n;
  while (n > 0) {
    Chunk& c = chunks_[head_];
    const size_t left = c.bytes->size() - c.from;
    if (n < left) {
      c.from += n;
      break;
    }
    n -= left;
    c.bytes.reset();
    ++head_;
  }
  if (head_ == chunks_.size()) {
    // The tail, if any, was the last chunk: it went too.
    clear();
  } else if (head_ >= kCompactAfter && head_ * 2 >= chunks_.size()) {
    chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

int ByteQueue::write_to(int fd, WriteCall call) {
  iovec iov[kGather];
  while (size_ > 0) {
    int count = 0;
    for (size_t i = head_; i < chunks_.size() && count < kGather; ++i, ++count) {
      const Chunk& c = chunks_[i];
      iov[count].iov_base = const_cast<unsigned char*>(c.bytes->data() + c.from);
      iov[count].iov_len = c.bytes->size() - c.from;
    }
    const ssize_t n = put(fd, iov, count, call);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (n < 0) return -1;
    if (n == 0) return 0;
    consume(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace zr
