// Raising this process's soft descriptor limit to what serving its ranks
// needs (see descriptor_budget), for the launcher and the agents alike.
#pragma once

#include <stdint.h>

#include <string>

namespace zr {

// Empty when the soft limit is (now) at least `need`; otherwise why not,
// naming the failed call or the hard limit that is too low. The process's
// descriptor table is then grown to `need` at once: call it before any
// thread starts (see the definition).
std::string raise_descriptor_limit(int64_t need, int64_t ranks);

}  // namespace zr
