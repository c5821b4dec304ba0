// Placing ranks on hosts.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "host_list.hpp"

namespace zr {

struct Placement {
  std::vector<std::string> host_names;  // distinct hosts in first-use order
  std::vector<int> rank_host;           // per rank: index into host_names
  std::vector<int32_t> smp_id;          // per rank: index among its host's ranks
  std::vector<int32_t> smp_process;     // per rank: number of ranks on its host
};

// Block-wise by slots: the first host's slots take ranks 0.., then the
// next host's; when every slot is used, fill again from the first host in
// the same way. An empty host list places every rank on `local_host`.
Placement place_ranks(int32_t np, const std::vector<HostSlots>& hosts,
                      const std::string& local_host);

// How many ranks each distinct host gets under place_ranks, in the same
// host order, without per-rank memory: usable on any -n before the job is
// known to fit.
struct HostShare {
  std::string host;
  int64_t ranks = 0;
};
std::vector<HostShare> ranks_per_host(int32_t np, const std::vector<HostSlots>& hosts,
                                      const std::string& local_host);

}  // namespace zr
