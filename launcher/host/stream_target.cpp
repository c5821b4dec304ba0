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

void StreamTarget::write(int32_t, int stream, const char* bytes, size_t n) {
  writers_[stream == 2 ? 1 : 0]->write(bytes, n);
}

bool StreamTarget::full(int stream) const { return writers_[stream == 2 ? 1 : 0]->full(); }

void StreamTarget::say(const std::string& line) { writers_[1]->write(line + "\n"); }

void StreamTarget::drain(int64_t stall_ms) {
  for (auto& w : writers_) w->drain(stall_ms);
}

}  // namespace zr
