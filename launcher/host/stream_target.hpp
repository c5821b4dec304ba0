// The launcher's own standard output and error as the target of every
// rank's output, local or forwarded by an agent, and of the launcher's
// own lines, which keep their place among the ranks' lines.
#pragma once

#include <signal.h>

#include <memory>
#include <string>

#include "event_loop.hpp"
#include "output_target.hpp"
#include "output_writer.hpp"

namespace zr {

class StreamTarget final : public OutputTarget {
 public:
  // SIGPIPE is ignored while this exists: a stream whose reader left shows
  // as an error instead of killing the launcher.
  StreamTarget(EventLoop& loop, int out_fd, int err_fd);
  ~StreamTarget() override;
  StreamTarget(const StreamTarget&) = delete;
  StreamTarget& operator=(const StreamTarget&) = delete;

  void write(int32_t rank, int stream, const char* bytes, size_t n) override;
  bool full(int stream) const override;
  bool any_full() const { return full(1) || full(2); }

  // A line of the launcher's own for standard error, without its line end.
  void say(const std::string& line);
  // Bytes waiting for either stream.
  size_t queued() const { return writers_[0]->queued() + writers_[1]->queued(); }
  // Writes out what waits, while the streams take bytes at least every stall_ms.
  void drain(int64_t stall_ms);

 private:
  // Writes a piece from `source` (a rank, -1 for other processes, or
  // kLauncher) to stream 0 or 1.
  void put(int which, int64_t source, const char* bytes, size_t n);

  static constexpr int64_t kLauncher = -2;
  std::unique_ptr<OutputWriter> writers_[2];
  int64_t last_source_[2] = {kLauncher, kLauncher};  // who wrote last
  bool at_line_start_[2] = {true, true};
  struct sigaction old_pipe_ {};
};

}  // namespace zr
