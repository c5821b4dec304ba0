#include "job_map.hpp"

#include "job_map_text.hpp"

namespace zr {

std::string job_map(const Options& opt, const LaunchPlan& plan) {
  MapBinding b;
  b.to = opt.bind_to;
  b.cpus_per_rank = opt.cpus_per_rank;
  b.ranks_per_object = opt.ranks_per_object;
  b.rank_slots = opt.rank_slots;
  b.hwthread_units = opt.use_hwthread_cpus;
  // Hosts as the list names them, this one too: two names of this host
  // are two blocks, as they are two entries.
  std::string text = job_map_text(plan.placement, plan.placement.host_names, b);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace zr
