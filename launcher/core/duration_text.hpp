// Durations: the one conversion of the job's seconds into the milliseconds
// every timer counts, and how messages print them.
#pragma once

#include <stdint.h>

#include <string>

namespace zr {

// Whole seconds (the time limit) in milliseconds.
constexpr int64_t seconds_ms(int32_t seconds) { return int64_t{seconds} * 1000; }
// Seconds as options give them (walltime, linger) in milliseconds.
constexpr int64_t seconds_ms(double seconds) { return static_cast<int64_t>(seconds * 1000); }

// Milliseconds as seconds without trailing zeros: "10", "1.5", "0.25".
std::string seconds_text(int64_t ms);

}  // namespace zr
