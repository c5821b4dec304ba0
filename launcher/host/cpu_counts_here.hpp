// This host's CPUs counted by kind, for zavare_run's placement before any
// host server runs: what a ppr mapping or a missing -n counts.
#pragma once

#include <string>

#include "cpu_counts.hpp"

namespace zr {

// The packages, NUMA nodes, cores and hardware threads this process may
// use (a taskset or cpuset around it narrows them), read through hwloc.
// Without hwloc only cores and hardware threads are known, both as the
// CPUs it may use. "" or why they could not be read.
std::string count_cpus_here(CpuCounts* out);

}  // namespace zr
