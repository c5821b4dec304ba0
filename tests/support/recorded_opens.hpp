// What files each rank of a job opens, recorded by strace around the
// rank's program: how a test sees whether a rank read something itself
// (the host's topology under /sys) or was handed it.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zt {

// What an Open MPI rank handed its host's topology still opens under /sys
// itself, at most (a CPU count or two, as under Open MPI's own mpirun).
constexpr int kRankOwnSysOpens = 5;

// The rank's command line: `program` under strace, which writes every
// open of the rank's processes to DIR/opens.RANK.
std::vector<std::string> recording_opens(const std::string& dir, const std::vector<std::string>& program);

// How many of the files recorded for `rank` are under `prefix` (such as
// "/sys/"), tried or opened; -1 when nothing was recorded for it.
int opens_under(const std::string& dir, int rank, const std::string& prefix);

// Success when strace is installed; else how to get it.
::testing::AssertionResult strace_installed();

}  // namespace zt
