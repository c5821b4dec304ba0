// What the launcher keeps of a job as it runs, wherever its ranks are.
#pragma once

#include <stdint.h>

#include <optional>
#include <vector>

namespace zr {

struct RankRecord {
  int32_t pid = 0;
  bool connected = false;
  bool finalized = false;    // through either protocol
  std::optional<int> status;  // wait status once it ended
};

// Seconds since the launcher started; unset while the phase has not come.
struct JobTimes {
  std::optional<double> spawned, hellos, tables, last_finalize, end;
};

}  // namespace zr
