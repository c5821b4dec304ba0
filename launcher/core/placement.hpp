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

// How ranks are dealt out over the hosts.
//  - kSlot: block-wise by slots. The first entry's slots take ranks 0..,
//    then the next entry's; when every slot is used, fill again from the
//    first entry in the same way.
//  - kNode: round robin over the distinct hosts, one rank per host with a
//    free slot in each pass; when every slot is used, start over.
// ppn > 0 gives every distinct host exactly ppn slots, whatever the list
// said (a host named twice is one host); with kSlot each host then takes
// ppn consecutive ranks.
enum class MapBy { kSlot, kNode };
struct Mapping {
  MapBy by = MapBy::kSlot;
  int32_t ppn = 0;
  // A rank file's placement: rank i goes to the distinct host
  // rank_host[i] of the host list, whatever the above say.
  std::vector<int32_t> rank_host;
};

// An empty host list places every rank on `local_host`.
Placement place_ranks(int32_t np, const std::vector<HostSlots>& hosts,
                      const std::string& local_host, const Mapping& mapping = {});

// How many ranks each distinct host gets under place_ranks, in the same
// host order, without per-rank memory: usable on any -n before the job is
// known to fit.
struct HostShare {
  std::string host;
  int64_t ranks = 0;
};
std::vector<HostShare> ranks_per_host(int32_t np, const std::vector<HostSlots>& hosts,
                                      const std::string& local_host,
                                      const Mapping& mapping = {});

}  // namespace zr
