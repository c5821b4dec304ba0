#include "output_pipes.hpp"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "fd_flags.hpp"
#include "pty_shortage.hpp"

namespace zr {

namespace {

constexpr int kReadsPerWake = 4;  // so that one chatty rank cannot hold the loop

}  // namespace

OutputPipes::OutputPipes(EventLoop& loop, int32_t nprocs, OutputTarget& target, bool tag)
    : OutputPipes(loop, nprocs, target, LineTags{tag, "", nullptr, nullptr}) {}

OutputPipes::OutputPipes(EventLoop& loop, int32_t nprocs, OutputTarget& target, LineTags tags)
    : loop_(loop), target_(target), streams_(static_cast<size_t>(nprocs) * 2),
      lines_(std::move(tags)) {
  target_.on_room([this](int stream) { resume(stream); });
  target_.on_broken([this](int stream) { broken(stream); });
}

OutputPipes::~OutputPipes() {
  for (Stream& s : streams_) {
    if (s.read_fd >= 0) {
      if (!s.paused) loop_.unwatch(s.read_fd);
      close(s.read_fd);
    }
    if (s.child_fd >= 0) close(s.child_fd);
    if (s.copy_fd >= 0) close(s.copy_fd);
  }
}

void OutputPipes::stdout_terminals(PtyOpener opener,
                                   std::function<void(const std::string&)> say) {
  opener_ = opener;
  say_ = std::move(say);
}

int OutputPipes::open(int32_t rank, int child[2], const char** failed_call) {
  const int none[2] = {-1, -1};
  return open(rank, child, failed_call, none);
}

int OutputPipes::open(int32_t rank, int child[2], const char** failed_call, const int given[2]) {
  const char* unused = nullptr;
  const char** call = failed_call != nullptr ? failed_call : &unused;
  // A spawn's processes take ids after the job's ranks.
  if (index(rank, 1) >= streams_.size()) streams_.resize(index(rank, 1) + 1);
  for (int which = 0; which < 2; ++which) {
    Stream& slot = streams_[index(rank, which)];
    if (which == 1 && merge_) {
      // One open stream for both: the order of the rank's writes is kept
      // by the kernel, whatever the stream is.
      if (given[1] >= 0) close(given[1]);
      const int dup = fcntl(child[0], F_DUPFD_CLOEXEC, 0);
      if (dup < 0) {
        const int err = errno;
        spawned(rank);
        *call = "fcntl";
        errno = err;
        return -1;
      }
      slot = Stream{};
      slot.child_fd = dup;
      child[1] = dup;
      continue;
    }
    if (given[which] >= 0) {
      slot = Stream{};
      slot.child_fd = given[which];
      child[which] = given[which];
      continue;
    }
    int fds[2];
    bool terminal = false;
    if (which == 0 && opener_ != nullptr) {
      if (opener_(&fds[0], &fds[1], call) == 0) {
        terminal = true;
      } else if (!pty_shortage(errno)) {
        const int err = errno;
        if (given[1] >= 0) close(given[1]);
        errno = err;
        return -1;
      } else {
        // Pipes still work: the host's ranks run, only buffered as
        // without a terminal, and the user hears why once.
        const int err = errno;
        opener_ = nullptr;
        if (say_) say_(pty_shortage_text(rank, *call, err));
      }
    }
    if (!terminal) {
      if (pipe2(fds, O_CLOEXEC) != 0) {
        const int err = errno;
        *call = "pipe2";
        if (which == 1) spawned(rank);
        if (which == 0 && given[1] >= 0) close(given[1]);
        errno = err;
        return -1;
      }
      // Only the launcher's end: the rank's end is the rank's business.
      if (set_nonblocking(fds[0]) != 0) {
        const int err = errno;
        close(fds[0]);
        close(fds[1]);
        if (which == 1) spawned(rank);
        if (which == 0 && given[1] >= 0) close(given[1]);
        *call = "fcntl";
        errno = err;
        return -1;
      }
    }
    const size_t i = index(rank, which);
    Stream& s = streams_[i];
    s = Stream{};
    s.read_fd = fds[0];
    s.child_fd = fds[1];
    s.terminal = terminal;
    child[which] = fds[1];
    watch(i);
  }
  return 0;
}

void OutputPipes::spawned(int32_t rank) {
  for (int which = 0; which < 2; ++which) {
    Stream& s = streams_[index(rank, which)];
    if (s.child_fd >= 0) close(s.child_fd);
    s.child_fd = -1;
  }
}

void OutputPipes::copy_to(int32_t rank, int which, int fd) {
  Stream& s = streams_[index(rank, which)];
  if (s.copy_fd >= 0) close(s.copy_fd);
  s.copy_fd = -1;
  // A stream not read here (merged into the other) has nothing to copy.
  if (s.read_fd < 0) {
    close(fd);
    return;
  }
  s.copy_fd = fd;
}

namespace {

// A regular file takes what it is given, short of a full disk; what it
// refuses is lost from the copy only, never from the terminal.
void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

void OutputPipes::watch(size_t i) {
  loop_.watch(streams_[i].read_fd, EPOLLIN, [this, i](uint32_t) {
    if (!read_some(i, false)) end_stream(i);
  });
}

void OutputPipes::hand_on(size_t i) {
  if (ready_.empty()) return;
  std::string text;
  text.swap(ready_);
  target_.write(rank_of(i), stream_of(i), text.data(), text.size());
}

bool OutputPipes::read_some(size_t i, bool everything) {
  Stream& s = streams_[i];
  const int stream = stream_of(i);
  char buf[65536];
  for (int reads = 0; everything || reads < kReadsPerWake; ++reads) {
    if (!everything && !s.orphan && target_.full(stream)) {
      // Leave the rest in the stream: the rank waits, not anyone's memory.
      loop_.unwatch(s.read_fd);
      s.paused = true;
      paused_[stream - 1].push_back(i);
      return true;
    }
    ssize_t n = read(s.read_fd, buf, sizeof buf);
    if (n > 0 && s.orphan) {
      if (stray_) stray_(rank_of(i));
      continue;
    }
    if (n > 0) {
      if (s.copy_fd >= 0) write_all(s.copy_fd, buf, static_cast<size_t>(n));
      lines_.feed(rank_of(i), stream, reinterpret_cast<const uint8_t*>(buf),
                  static_cast<size_t>(n), &ready_);
      hand_on(i);
      if (s.read_fd < 0) return true;  // the target broke meanwhile
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A terminal reads EIO, not 0, once every holder of the rank's side
    // closed it; what was written before is read first.
    return n < 0 && errno == EAGAIN;
  }
  return true;
}

void OutputPipes::end_stream(size_t i) {
  Stream& s = streams_[i];
  if (s.read_fd < 0) return;
  if (!s.orphan) {
    lines_.end_of_stream(rank_of(i), stream_of(i), &ready_);
    hand_on(i);
  }
  // The launcher's end is the only descriptor of its open file.
  if (!s.paused) loop_.forget(s.read_fd);
  close(s.read_fd);
  s.read_fd = -1;
  s.paused = false;
  s.orphan = false;
  if (s.copy_fd >= 0) close(s.copy_fd);
  s.copy_fd = -1;
}

void OutputPipes::rank_ended(int32_t rank) {
  for (int which = 0; which < 2; ++which) {
    const size_t i = index(rank, which);
    if (streams_[i].read_fd >= 0 && !read_some(i, true)) end_stream(i);
  }
}

void OutputPipes::resume(int stream) {
  std::vector<size_t> paused;
  paused.swap(paused_[stream - 1]);
  for (size_t i : paused) {
    Stream& s = streams_[i];
    if (s.read_fd < 0 || !s.paused) continue;
    s.paused = false;
    watch(i);
  }
}

void OutputPipes::broken(int stream) {
  // Nobody takes this stream any more: the ranks' writes to theirs fail
  // from now on, as they would have without the launcher.
  for (size_t i = static_cast<size_t>(stream - 1); i < streams_.size(); i += 2) {
    Stream& s = streams_[i];
    if (s.read_fd < 0) continue;
    if (s.terminal) {
      // A terminal's writer gets EIO, not SIGPIPE, when its reader goes,
      // and a program that ignores write errors would write on forever.
      // Read on instead, so that the rank's next write is seen, and have
      // it end as it would at a pipe without reader.
      s.orphan = true;
      if (s.paused) {
        s.paused = false;
        watch(i);
      }
      continue;
    }
    if (!s.paused) loop_.unwatch(s.read_fd);
    close(s.read_fd);
    s.read_fd = -1;
    s.paused = false;
  }
  paused_[stream - 1].clear();
}

void OutputPipes::finish() {
  for (size_t i = 0; i < streams_.size(); ++i) {
    if (streams_[i].read_fd < 0) continue;
    read_some(i, true);
    end_stream(i);
  }
}

}  // namespace zr
