// The facts judge_stop (core/terminal_stop) weighs, read from this process
// and /proc: whether SIGTSTP was ignored when the program started, and
// whether its process group is orphaned when a Ctrl-Z comes.
#pragma once

#include "terminal_stop.hpp"

namespace zr {

class StopFactsHere {
 public:
  // Reads SIGTSTP's disposition: made before anything changes it (blocking
  // it for a signalfd does not).
  StopFactsHere();

  // Reads the process group from /proc: only when a stop comes, since
  // groups change while the job runs.
  StopFacts facts(bool from_terminal) const;

 private:
  bool ignored_at_start_ = false;
};

}  // namespace zr
