// How many descriptors serving ranks takes, in one place: the early refusal
// of a job too large and the raising of the soft limit both use it.
#pragma once

#include <stdint.h>

namespace zr {

// The launcher's own descriptors, bad peers waiting for their hello, and
// slack for libraries.
constexpr int64_t kFixedDescriptors = 256;
// A connection to an agent, and its remote shell's three standard streams.
constexpr int64_t kDescriptorsPerAgent = 4;

enum class StdinFeed { kNone, kOne, kAll };

// A served rank: its connection, its PMI socket (unless off) and its two
// output streams (a terminal counts as a pipe); a rank fed standard input
// adds that pipe. A simulated rank (started by someone else) is only its
// connection. `copies`: files the host holds open per rank to copy its
// output to (--output-filename: 2).
int64_t descriptors_per_rank(bool pmi, bool simulated = false, int64_t copies = 0);

// What a host serving `local_ranks` ranks and `agents` agent links needs.
int64_t descriptors_needed(int64_t local_ranks, StdinFeed feed, bool pmi, int64_t agents,
                           bool simulated = false, int64_t copies = 0);

// The most ranks one host can serve under `limit` descriptors (0 if none).
int64_t max_local_ranks(int64_t limit, StdinFeed feed, bool pmi, int64_t agents,
                        bool simulated = false, int64_t copies = 0);

}  // namespace zr
