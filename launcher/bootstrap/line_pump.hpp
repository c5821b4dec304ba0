// What a process that starts agents writes (a remote shell's complaints,
// srun's, an agent's last words before its link was up), read from the
// one pipe its standard output and error share and handed on in whole
// lines, so that it never tears the lines of the job's own output.
#pragma once

#include <functional>
#include <string>

#include "event_loop.hpp"
#include "output_lines.hpp"

namespace zr {

class LinePump {
 public:
  // Whole lines with their line ends; a last line without one gets one.
  using LinesFn = std::function<void(const std::string& lines)>;

  // Takes `fd` (the pipe's read end, non-blocking: made so by whoever made
  // the pipe, who can still report the failure) and reads it whenever it is
  // ready.
  LinePump(EventLoop& loop, int fd, LinesFn lines);
  // A last line without its end still goes out.
  ~LinePump();
  LinePump(const LinePump&) = delete;
  LinePump& operator=(const LinePump&) = delete;

  // The writer has ended: what it wrote last is handed on now, before the
  // news of its end, and the pipe is closed. Anything its children write
  // later is not waited for.
  void finish();

 private:
  // One read; false once the pipe is closed.
  bool read_once();
  void close_pipe();

  EventLoop& loop_;
  int fd_;
  LinesFn lines_;
  OutputLines cut_;
};

}  // namespace zr
