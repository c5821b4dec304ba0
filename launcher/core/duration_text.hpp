// Durations as the launcher's messages print them.
#pragma once

#include <stdint.h>

#include <string>

namespace zr {

// Milliseconds as seconds without trailing zeros: "10", "1.5", "0.25".
std::string seconds_text(int64_t ms);

}  // namespace zr
