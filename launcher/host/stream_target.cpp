#include "stream_target.hpp"

#include <signal.h>

namespace zr {

StreamTarget::StreamTarget(EventLoop& loop, int out_fd, int err_fd) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &old_pipe_);
  const int fds[2] = {out_fd, err_fd};
  for (int i = 0; i < 2; ++i) {
    writers_[i] = std::make_unique<OutputWriter>(loop, fds[i]);
    writers_[i]->on_room([this, i] { tell_room(i + 1); });
    writers_[i]->on_broken([this, i] { tell_broken(i + 1); });
  }
}

StreamTarget::~StreamTarget() {
  for (auto& w : writers_) w.reset();
  sigaction(SIGPIPE, &old_pipe_, nullptr);
}

void StreamTarget::write(int32_t rank, int stream, const char* bytes, size_t n) {
  put(stream == 2 ? 1 : 0, rank, bytes, n);
}

void StreamTarget::put(int which, int64_t source, const char* bytes, size_t n) {
  if (n == 0) return;
  // An unfinished line (the last words of a rank, or a piece of an
  // over-long one) ends before anyone else's output starts.
  if (!at_line_start_[which] && source != last_source_[which]) writers_[which]->write("\n", 1);
  writers_[which]->write(bytes, n);
  last_source_[which] = source;
  at_line_start_[which] = bytes[n - 1] == '\n';
}

bool StreamTarget::full(int stream) const { return writers_[stream == 2 ? 1 : 0]->full(); }

void StreamTarget::say(const std::string& line) {
  const std::string text = line + "\n";
  put(1, kLauncher, text.data(), text.size());
}

void StreamTarget::drain(int64_t stall_ms) {
  for (auto& w : writers_) w->drain(stall_ms);
}

}  // namespace zr
