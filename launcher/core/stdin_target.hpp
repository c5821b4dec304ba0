// Who reads the launcher's standard input, besides one rank: the same
// values on the command line's side and on the wire to the agents.
#pragma once

#include <stdint.h>

namespace zr {

constexpr int32_t kStdinAll = -1;
constexpr int32_t kStdinNone = -2;

}  // namespace zr
