#include "placement.hpp"

#include <algorithm>
#include <unordered_map>

namespace zr {

Placement place_ranks(int32_t np, const std::vector<HostSlots>& hosts,
                      const std::string& local_host) {
  Placement p;
  if (np <= 0) return p;
  const size_t n = static_cast<size_t>(np);
  p.rank_host.reserve(n);
  p.smp_id.reserve(n);
  p.smp_process.reserve(n);

  std::unordered_map<std::string, int> index_of;
  std::vector<int32_t> count;  // ranks placed so far, per distinct host
  auto host_index = [&](const std::string& name) {
    auto [it, added] =
        index_of.emplace(name, static_cast<int>(p.host_names.size()));
    if (added) {
      p.host_names.push_back(name);
      count.push_back(0);
    }
    return it->second;
  };
  auto place = [&](int h) {
    p.rank_host.push_back(h);
    p.smp_id.push_back(count[h]++);
  };

  if (hosts.empty()) {
    const int h = host_index(local_host);
    for (size_t r = 0; r < n; ++r) place(h);
  } else {
    std::vector<int> entry_host;
    for (const HostSlots& hs : hosts) entry_host.push_back(host_index(hs.host));
    while (p.rank_host.size() < n) {
      for (size_t e = 0; e < hosts.size() && p.rank_host.size() < n; ++e) {
        const size_t take = std::min<size_t>(
            static_cast<size_t>(std::max(hosts[e].slots, 1)),
            n - p.rank_host.size());
        for (size_t k = 0; k < take; ++k) place(entry_host[e]);
      }
    }
  }
  for (int h : p.rank_host) p.smp_process.push_back(count[h]);
  return p;
}

std::vector<HostShare> ranks_per_host(int32_t np, const std::vector<HostSlots>& hosts,
                                      const std::string& local_host) {
  if (np <= 0) return {};
  if (hosts.empty()) return {{local_host, np}};
  int64_t total_slots = 0;
  for (const HostSlots& hs : hosts) total_slots += std::max(hs.slots, 1);
  // Whole rounds over every slot, then the first entries' slots in turn.
  const int64_t rounds = np / total_slots;
  int64_t left = np % total_slots;
  std::unordered_map<std::string, size_t> index_of;
  std::vector<HostShare> count;
  for (const HostSlots& hs : hosts) {
    const int64_t slots = std::max(hs.slots, 1);
    const int64_t extra = std::min(slots, left);
    left -= extra;
    auto [it, added] = index_of.emplace(hs.host, count.size());
    if (added) count.push_back({hs.host, 0});
    count[it->second].ranks += rounds * slots + extra;
  }
  return count;
}

}  // namespace zr
