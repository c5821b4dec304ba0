// Which host serves each rank of the job. This host, when it has ranks
// (or simulated ranks connect to it), is serving host 0; every other host
// with ranks follows in host order, each served by its own agent. The
// job-wide merges (the table, the barrier, the PMI-1 fence) count these.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "launch_plan.hpp"
#include "link_frames.hpp"
#include "options.hpp"

namespace zr {

struct RemoteHost {
  int host = -1;     // placement index
  int serving = -1;  // index among the serving hosts
  std::string name;
  std::vector<int32_t> ranks;
};

struct ServingHosts {
  int count = 0;                          // hosts that serve ranks
  std::vector<int32_t> serving_of_rank;   // per rank
  std::vector<int32_t> local_ranks;       // served by this host, in rank order
  std::vector<RemoteHost> remote;         // in host order
};

ServingHosts serving_hosts(const Options& opt, const LaunchPlan& plan);

// How a serving host's ranks are named in its LAUNCH description.
std::vector<LaunchRank> launch_ranks(const std::vector<int32_t>& ranks, const LaunchPlan& plan);

}  // namespace zr
