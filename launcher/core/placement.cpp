#include "placement.hpp"

#include <algorithm>
#include <unordered_map>

namespace zr {

namespace {

struct Entry {
  int host = 0;       // index among the distinct hosts
  int64_t slots = 1;  // at least 1
};

// The entries ranks are dealt to, and the distinct hosts in first-use
// order. Block-wise mapping keeps the list as written; round robin and a
// fixed count per host see each host once.
std::vector<Entry> entries_of(const std::vector<HostSlots>& hosts, const Mapping& m,
                              std::vector<std::string>* names) {
  std::unordered_map<std::string, int> index_of;
  std::vector<Entry> out;
  const bool per_host = m.by == MapBy::kNode || m.ppn > 0;
  for (const HostSlots& hs : hosts) {
    auto [it, added] = index_of.emplace(hs.host, static_cast<int>(names->size()));
    if (added) names->push_back(hs.host);
    const int64_t slots = m.ppn > 0 ? m.ppn : std::max(hs.slots, 1);
    if (!per_host || added) {
      out.push_back({it->second, slots});
    } else if (m.ppn <= 0) {
      for (Entry& e : out) {
        if (e.host == it->second) e.slots += slots;
      }
    }
  }
  return out;
}

// Round robin over one fill of every slot: pass k gives one rank to each
// entry with more than k slots. Calls place(entry) `n` times at most.
template <typename Place>
void deal_round(const std::vector<Entry>& entries, int64_t n, Place place) {
  std::vector<size_t> active(entries.size());
  for (size_t e = 0; e < entries.size(); ++e) active[e] = e;
  for (int64_t pass = 0; n > 0 && !active.empty(); ++pass) {
    for (size_t e : active) {
      if (n == 0) return;
      place(e);
      --n;
    }
    active.erase(std::remove_if(active.begin(), active.end(),
                                [&](size_t e) { return entries[e].slots <= pass + 1; }),
                 active.end());
  }
}

std::vector<std::string> distinct_names(const std::vector<HostSlots>& hosts) {
  std::vector<std::string> names;
  for (const HostSlots& h : hosts) {
    if (std::find(names.begin(), names.end(), h.host) == names.end()) names.push_back(h.host);
  }
  return names;
}

// Ranks beyond the list, which the command line does not let through,
// go to the first host.
int host_of(const std::vector<int32_t>& rank_host, size_t rank, size_t hosts) {
  const int32_t h = rank < rank_host.size() ? rank_host[rank] : 0;
  return h >= 0 && static_cast<size_t>(h) < hosts ? h : 0;
}

Placement place_as_given(int32_t np, const std::vector<HostSlots>& hosts,
                         const std::vector<int32_t>& rank_host) {
  Placement p;
  p.host_names = distinct_names(hosts);
  if (p.host_names.empty()) return p;
  std::vector<int32_t> count(p.host_names.size(), 0);
  for (size_t r = 0; r < static_cast<size_t>(np); ++r) {
    const int h = host_of(rank_host, r, p.host_names.size());
    p.rank_host.push_back(h);
    p.smp_id.push_back(count[static_cast<size_t>(h)]++);
  }
  for (int h : p.rank_host) p.smp_process.push_back(count[static_cast<size_t>(h)]);
  return p;
}

}  // namespace

Placement place_ranks(int32_t np, const std::vector<HostSlots>& hosts,
                      const std::string& local_host, const Mapping& mapping) {
  Placement p;
  if (np <= 0) return p;
  const size_t n = static_cast<size_t>(np);
  p.rank_host.reserve(n);
  p.smp_id.reserve(n);
  p.smp_process.reserve(n);

  if (!mapping.rank_host.empty()) return place_as_given(np, hosts, mapping.rank_host);
  std::vector<Entry> entries;
  if (hosts.empty()) {
    p.host_names.push_back(local_host);
    entries.push_back({0, np});
  } else {
    entries = entries_of(hosts, mapping, &p.host_names);
  }
  std::vector<int32_t> count(p.host_names.size(), 0);  // ranks placed so far, per host
  auto place = [&](size_t e) {
    const int h = entries[e].host;
    p.rank_host.push_back(h);
    p.smp_id.push_back(count[h]++);
  };
  while (p.rank_host.size() < n) {
    if (mapping.by == MapBy::kNode) {
      int64_t round = 0;
      for (const Entry& e : entries) round += e.slots;
      deal_round(entries, std::min<int64_t>(round, static_cast<int64_t>(n - p.rank_host.size())),
                 place);
      continue;
    }
    for (size_t e = 0; e < entries.size() && p.rank_host.size() < n; ++e) {
      const size_t take =
          std::min<size_t>(static_cast<size_t>(entries[e].slots), n - p.rank_host.size());
      for (size_t k = 0; k < take; ++k) place(e);
    }
  }
  for (int h : p.rank_host) p.smp_process.push_back(count[h]);
  return p;
}

std::vector<HostShare> ranks_per_host(int32_t np, const std::vector<HostSlots>& hosts,
                                      const std::string& local_host, const Mapping& mapping) {
  if (np <= 0) return {};
  if (hosts.empty()) return {{local_host, np}};
  if (!mapping.rank_host.empty()) {
    std::vector<HostShare> count;
    for (const std::string& name : distinct_names(hosts)) count.push_back({name, 0});
    for (size_t r = 0; r < static_cast<size_t>(np); ++r) {
      count[static_cast<size_t>(host_of(mapping.rank_host, r, count.size()))].ranks++;
    }
    return count;
  }
  std::vector<std::string> names;
  const std::vector<Entry> entries = entries_of(hosts, mapping, &names);
  int64_t total_slots = 0;
  int64_t most_slots = 0;
  for (const Entry& e : entries) {
    total_slots += e.slots;
    most_slots = std::max(most_slots, e.slots);
  }
  // Whole rounds over every slot, then what is left of one more round.
  const int64_t rounds = np / total_slots;
  int64_t left = np % total_slots;
  std::vector<int64_t> extra(entries.size(), 0);
  if (mapping.by == MapBy::kNode) {
    // The most whole passes the rest fills (each pass gives one rank to
    // every entry with slots beyond it), then the first entries still
    // open take one more each.
    auto used = [&](int64_t passes) {
      int64_t sum = 0;
      for (const Entry& e : entries) sum += std::min(e.slots, passes);
      return sum;
    };
    int64_t lo = 0, hi = most_slots;
    while (lo < hi) {
      const int64_t mid = lo + (hi - lo + 1) / 2;
      if (used(mid) <= left) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    left -= used(lo);
    for (size_t e = 0; e < entries.size(); ++e) {
      extra[e] = std::min(entries[e].slots, lo);
      if (left > 0 && entries[e].slots > lo) {
        ++extra[e];
        --left;
      }
    }
  } else {
    for (size_t e = 0; e < entries.size(); ++e) {
      extra[e] = std::min(entries[e].slots, left);
      left -= extra[e];
    }
  }
  std::vector<HostShare> count;
  for (const std::string& name : names) count.push_back({name, 0});
  for (size_t e = 0; e < entries.size(); ++e) {
    count[static_cast<size_t>(entries[e].host)].ranks += rounds * entries[e].slots + extra[e];
  }
  return count;
}

}  // namespace zr
