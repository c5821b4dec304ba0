// The aggregation count a hello carries, checked the same way by the host
// that hears it and by the job that merges every host's hellos: the two
// must never disagree on what a valid hello is.
#pragma once

#include <stdint.h>

#include <string>

namespace zr {

// The job's count is not known yet (no hello was taken).
constexpr int32_t kCountUnknown = -2;

// What is wrong with `count` in a job of `nprocs` ranks, or empty; on
// success *slot is each rank's share of the address table. job_count is
// the count every hello must carry, or kCountUnknown; without aggregation
// it is always 0.
std::string hello_count_error(int32_t nprocs, bool aggregation, int32_t count, int32_t job_count,
                              int64_t* slot);

}  // namespace zr
