// A wait that overran its own time limit by far was a stop (Ctrl-Z, a
// SIGSTOP, a suspended machine), not the peer's silence: the process did
// not run, so it could not have heard anyone. A loaded machine makes
// timers late by a fraction of a second, never by half a limit.
#pragma once

#include <stdint.h>

#include <algorithm>

namespace zr {

constexpr int64_t kStopGapFloorMs = 1000;

// `planned_ms`: when the wait was to end; `limit_ms`: the silence it allows.
constexpr bool overran_by_far(int64_t planned_ms, int64_t now_ms, int64_t limit_ms) {
  return now_ms - planned_ms > std::max<int64_t>(kStopGapFloorMs, limit_ms / 2);
}

}  // namespace zr
