#include "rank_output.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace zr {

namespace {

constexpr int kReadsPerWake = 4;  // so that one chatty rank cannot hold the loop

}  // namespace

RankOutput::RankOutput(EventLoop& loop, int32_t nprocs, int out_fd, int err_fd)
    : loop_(loop), streams_(static_cast<size_t>(nprocs) * 2) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &old_pipe_);
  const int fds[2] = {out_fd, err_fd};
  for (int which = 0; which < 2; ++which) {
    sinks_[which].writer = std::make_unique<OutputWriter>(loop_, fds[which]);
    sinks_[which].writer->on_room([this, which] { resume(which); });
    sinks_[which].writer->on_broken([this, which] { broken(which); });
  }
}

RankOutput::~RankOutput() {
  for (Stream& s : streams_) {
    if (s.read_fd >= 0) {
      loop_.unwatch(s.read_fd);
      close(s.read_fd);
    }
    if (s.child_fd >= 0) close(s.child_fd);
  }
  for (Sink& k : sinks_) k.writer.reset();
  sigaction(SIGPIPE, &old_pipe_, nullptr);
}

int RankOutput::open(int32_t rank, int child[2]) {
  for (int which = 0; which < 2; ++which) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      if (which == 1) spawned(rank);
      return -1;
    }
    // Only the launcher's end: the rank's end is the rank's business.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    const size_t i = index(rank, which);
    Stream& s = streams_[i];
    s.read_fd = fds[0];
    s.child_fd = fds[1];
    s.paused = false;
    s.cutter = make_line_cutter();
    child[which] = fds[1];
    watch(i);
  }
  return 0;
}

void RankOutput::spawned(int32_t rank) {
  for (int which = 0; which < 2; ++which) {
    Stream& s = streams_[index(rank, which)];
    if (s.child_fd >= 0) close(s.child_fd);
    s.child_fd = -1;
  }
}

void RankOutput::watch(size_t i) {
  loop_.watch(streams_[i].read_fd, EPOLLIN, [this, i](uint32_t) {
    if (!read_some(i, false)) end_stream(i);
  });
}

bool RankOutput::read_some(size_t i, bool everything) {
  Stream& s = streams_[i];
  Sink& sink = sink_of(i);
  const LineCutter::Emit emit = [this, i](const char* bytes, size_t n) {
    put(static_cast<int>(i % 2), i, bytes, n);
  };
  char buf[65536];
  for (int reads = 0; everything || reads < kReadsPerWake; ++reads) {
    if (!everything && sink.writer->full()) {
      // Leave the rest in the pipe: the rank waits, not the launcher's memory.
      loop_.unwatch(s.read_fd);
      s.paused = true;
      sink.paused.push_back(i);
      return true;
    }
    ssize_t n = read(s.read_fd, buf, sizeof buf);
    if (n > 0) {
      s.cutter->push(buf, static_cast<size_t>(n), emit);
      if (s.read_fd < 0) return true;  // the launcher's stream broke meanwhile
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
  return true;
}

void RankOutput::end_stream(size_t i) {
  Stream& s = streams_[i];
  if (s.read_fd < 0) return;
  s.cutter->finish([this, i](const char* bytes, size_t n) { put(static_cast<int>(i % 2), i, bytes, n); });
  // The launcher's end is the only descriptor of its open file.
  if (!s.paused) loop_.forget(s.read_fd);
  close(s.read_fd);
  s.read_fd = -1;
  s.paused = false;
}

void RankOutput::rank_ended(int32_t rank) {
  for (int which = 0; which < 2; ++which) {
    const size_t i = index(rank, which);
    if (streams_[i].read_fd >= 0 && !read_some(i, true)) end_stream(i);
  }
}

void RankOutput::resume(int which) {
  std::vector<size_t> paused;
  paused.swap(sinks_[which].paused);
  for (size_t i : paused) {
    Stream& s = streams_[i];
    if (s.read_fd < 0 || !s.paused) continue;
    s.paused = false;
    watch(i);
  }
}

void RankOutput::broken(int which) {
  // Nobody reads the launcher's stream any more: the ranks' writes to
  // theirs fail from now on, as they would have without the launcher.
  for (size_t i = static_cast<size_t>(which); i < streams_.size(); i += 2) {
    Stream& s = streams_[i];
    if (s.read_fd < 0) continue;
    if (!s.paused) loop_.unwatch(s.read_fd);
    close(s.read_fd);
    s.read_fd = -1;
    s.paused = false;
  }
  sinks_[which].paused.clear();
}

void RankOutput::put(int which, size_t source, const char* bytes, size_t n) {
  if (n == 0) return;
  Sink& sink = sinks_[which];
  // An unfinished line (the last words of a rank, or a piece of an
  // over-long one) ends before anyone else's output starts.
  if (!sink.at_line_start && source != sink.last_source) sink.writer->write("\n", 1);
  sink.writer->write(bytes, n);
  sink.last_source = source;
  sink.at_line_start = bytes[n - 1] == '\n';
}

void RankOutput::launcher_error(const std::string& line) {
  std::string text = line + "\n";
  put(1, SIZE_MAX, text.data(), text.size());
}

void RankOutput::finish(int64_t stall_ms) {
  for (size_t i = 0; i < streams_.size(); ++i) {
    if (streams_[i].read_fd < 0) continue;
    read_some(i, true);
    end_stream(i);
  }
  for (Sink& k : sinks_) k.writer->drain(stall_ms);
}

}  // namespace zr
