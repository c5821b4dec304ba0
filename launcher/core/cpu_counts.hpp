// How many objects of each kind this host has, for the placement decisions
// zavare_run makes before any agent has read its own host.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>

namespace zr {

// 0: not known.
struct CpuCounts {
  int64_t packages = 0;
  int64_t numa_nodes = 0;
  int64_t cores = 0;
  int64_t hwthreads = 0;
};

// Fills the counts of this host's CPUs it may use; "" or why they could
// not be counted.
using CountCpus = std::function<std::string(CpuCounts*)>;

}  // namespace zr
