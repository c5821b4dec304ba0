// When the phases of a job came, for its report; each rank's state is
// kept by JobEnd.
#pragma once

#include <stdint.h>

#include <optional>
#include <vector>

namespace zr {

// Seconds since the launcher started; unset while the phase has not come.
struct JobTimes {
  std::optional<double> spawned, hellos, tables, last_finalize, end;
};

}  // namespace zr
