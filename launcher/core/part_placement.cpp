/*
 * Gives each part of a job its own host list and merges the parts' separate placements into one.
 * apply_part_hosts comes first and changes Options only when some part names hosts. place_parts
 * then reads part_hosts by the part's index, so it needs an entry for every part, and it matches
 * hosts between parts by name.
 */
#include "part_placement.hpp"

#include <algorithm>

namespace zr {

bool parts_have_hosts(const std::vector<AppPart>& parts) {
  return std::any_of(parts.begin(), parts.end(),
                     [](const AppPart& a) { return !a.hosts.empty(); });
}

std::string settle_part_hosts(const std::vector<AppPart>& parts,
                              const std::vector<HostSlots>& job_hosts,
                              std::vector<std::vector<HostSlots>>* part_hosts,
                              std::vector<HostSlots>* all) {
  part_hosts->clear();
  all->clear();
  for (size_t k = 0; k < parts.size(); ++k) {
    std::vector<HostSlots> hosts = job_hosts;
    if (!parts[k].hosts.empty()) {
      hosts.clear();
      std::string error;
      if (!parse_host_list(parts[k].hosts, &hosts, &error)) {
        return "part " + std::to_string(k + 1) + ": --hosts: " + error;
      }
    }
    // The first entry of a host wins in *all: with 2 slots in one part and 4 in a later one, it
    // stays at 2, while part_hosts keeps both.
    for (const HostSlots& h : hosts) {
      const bool known = std::any_of(all->begin(), all->end(),
                                     [&h](const HostSlots& a) { return a.host == h.host; });
      if (!known) all->push_back(h);
    }
    part_hosts->push_back(std::move(hosts));
  }
  return "";
}

Placement place_parts(const std::vector<AppPart>& parts,
                      const std::vector<std::vector<HostSlots>>& part_hosts,
                      const std::string& local_host, const Mapping& mapping) {
  Placement out;
  for (size_t k = 0; k < parts.size(); ++k) {
    const Placement p = place_ranks(parts[k].np, part_hosts[k], local_host, mapping);
    for (int h : p.rank_host) {
      const std::string& name = p.host_names[static_cast<size_t>(h)];
      // Index p.rank_host holds counts within this part only. A new name gets the old size as its
      // index, the place push_back then fills.
      const auto at = std::find(out.host_names.begin(), out.host_names.end(), name);
      out.rank_host.push_back(static_cast<int>(at - out.host_names.begin()));
      if (at == out.host_names.end()) out.host_names.push_back(name);
    }
  }
  // A host's ranks are numbered across the parts, as on one command line.
  std::vector<int32_t> count(out.host_names.size(), 0);
  // The second loop needs the totals the first leaves in count: rank_host 0,0,1,0 gives smp_id
  // 0,1,0,2 and smp_process 3,3,1,3.
  for (int h : out.rank_host) out.smp_id.push_back(count[static_cast<size_t>(h)]++);
  for (int h : out.rank_host) out.smp_process.push_back(count[static_cast<size_t>(h)]);
  return out;
}

std::string apply_part_hosts(Options* o) {
  if (!parts_have_hosts(o->parts)) return "";
  // A separate list, because settle_part_hosts clears its output while still reading o->hosts.
  std::vector<HostSlots> all;
  const std::string why = settle_part_hosts(o->parts, o->hosts, &o->part_hosts, &all);
  if (why.empty()) o->hosts = std::move(all);
  return why;
}

}  // namespace zr
