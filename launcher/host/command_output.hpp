// Runs a short helper program (found through PATH) and takes what it
// prints, within a time limit.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace zr {

// True when the program ran, exited 0 within `timeout_ms` and printed
// *out. Otherwise false with *error saying why ("posix_spawnp: ...",
// "exited with status 1: <its stderr>", "did not finish within ...").
// A program still running at the limit is killed and reaped.
bool command_output(const std::vector<std::string>& argv, int64_t timeout_ms, std::string* out,
                    std::string* error);

}  // namespace zr
