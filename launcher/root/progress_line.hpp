// One updating status line on a terminal for large jobs.
#pragma once

#include <stdint.h>

#include <string>

namespace zr {

// The text of the line, e.g. "zavare_run: 1024 ranks on 4 hosts (slurm):
// 1024 started, 980 connected, 0 finalized"; `subject` is what precedes
// the colon.
std::string progress_text(const std::string& subject, int32_t started, int32_t connected,
                          int32_t finalized);

class ProgressLine {
 public:
  // Shown only when standard error is a terminal and the job is this big.
  ProgressLine(int fd, int32_t np, std::string subject, int32_t min_ranks = 64);
  // Redraws at most every 100 ms unless forced.
  void update(int64_t now_ms, int32_t started, int32_t connected,
              int32_t finalized, bool force = false);
  // Erases the line so that messages start on a clean line.
  void clear();
  bool enabled() const { return enabled_; }

 private:
  int fd_;
  std::string subject_;
  bool enabled_;
  bool shown_ = false;
  int64_t last_ms_ = -1000;
};

}  // namespace zr
