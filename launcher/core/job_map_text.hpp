// --display-map (and -v): where the ranks go, printed before any starts.
#pragma once

#include <string>
#include <vector>

#include "cpu_binding.hpp"
#include "placement.hpp"

namespace zr {

struct MapBinding {
  BindTo to = BindTo::kNone;
  int32_t cpus_per_rank = 1;
  int32_t ranks_per_object = 0;       // a ppr mapping's N ranks per object
  std::vector<std::string> rank_slots;  // per rank, a rank file's slot=; empty: none
  bool hwthread_units = false;        // rank file slots count hardware threads
};

// Every line starts "zavare_run: map: ". The first says how many ranks on
// how many hosts and how they are bound; then one block per host, in the
// placement's order: "host NAME: ranks LIST (N)", LIST as "0-3,8", then,
// with a rank file, "  rank R: slot=SLOTS" for each of its bound ranks.
// `host_label` names each host of the placement.
std::string job_map_text(const Placement& placement, const std::vector<std::string>& host_label,
                         const MapBinding& binding);

}  // namespace zr
