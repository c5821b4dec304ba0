#include "descriptor_budget.hpp"

#include <algorithm>

namespace zr {

int64_t descriptors_per_rank(bool pmi, bool simulated, int64_t copies) {
  if (simulated) return 1;
  return (pmi ? 4 : 3) + std::max<int64_t>(copies, 0);
}

int64_t descriptors_needed(int64_t local_ranks, StdinFeed feed, bool pmi, int64_t agents,
                           bool simulated, int64_t copies) {
  const int64_t ranks = std::max<int64_t>(local_ranks, 0);
  int64_t fed = 0;
  if (feed == StdinFeed::kAll) fed = ranks;
  if (feed == StdinFeed::kOne) fed = std::min<int64_t>(ranks, 1);
  return kFixedDescriptors + ranks * descriptors_per_rank(pmi, simulated, copies) + fed +
         std::max<int64_t>(agents, 0) * kDescriptorsPerAgent;
}

int64_t max_local_ranks(int64_t limit, StdinFeed feed, bool pmi, int64_t agents,
                        bool simulated, int64_t copies) {
  const int64_t per = descriptors_per_rank(pmi, simulated, copies) + (feed == StdinFeed::kAll ? 1 : 0);
  const int64_t fixed = kFixedDescriptors + (feed == StdinFeed::kOne ? 1 : 0) +
                        std::max<int64_t>(agents, 0) * kDescriptorsPerAgent;
  if (limit <= fixed) return 0;
  return (limit - fixed) / per;
}

}  // namespace zr
