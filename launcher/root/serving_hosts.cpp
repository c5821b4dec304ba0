/*
 * Sorts the job's ranks into those served here and those of remote hosts, and numbers the hosts
 * that serve. One pass groups ranks by placement host, the next gives out the numbers, and a last
 * one writes each rank's number. launch_ranks looks up placement details for a list of ranks.
 */
#include "serving_hosts.hpp"

namespace zr {

ServingHosts serving_hosts(const Options& opt, const LaunchPlan& plan) {
  ServingHosts s;
  const size_t hosts = plan.placement.host_names.size();
  // With external_ranks every rank counts as here, so remote stays empty.
  const auto here = [&](int h) { return opt.external_ranks || plan.host_here[static_cast<size_t>(h)]; };
  std::vector<std::vector<int32_t>> ranks_of(hosts);
  for (int32_t r = 0; r < opt.np; ++r) {
    const int h = plan.placement.rank_host[static_cast<size_t>(r)];
    if (here(h)) {
      s.local_ranks.push_back(r);
    } else {
      ranks_of[static_cast<size_t>(h)].push_back(r);
    }
  }
  // Simulated ranks report here even when none is placed here.
  const bool serves_here = opt.external_ranks || !s.local_ranks.empty();
  // When this host serves, remote numbers start at 1: ranks on hosts 0, 0, 2 with only host 0 here
  // give count 2 and serving_of_rank 0, 0, 1.
  s.count = serves_here ? 1 : 0;
  std::vector<int32_t> serving_of_host(hosts, 0);
  for (size_t h = 0; h < hosts; ++h) {
    // A host of the list that gets no rank (fewer ranks than slots) serves
    // nothing: the table must not wait for it.
    if (ranks_of[h].empty()) continue;
    RemoteHost remote;
    remote.host = static_cast<int>(h);
    remote.serving = s.count++;
    remote.name = plan.placement.host_names[h];
    remote.ranks = std::move(ranks_of[h]);
    serving_of_host[h] = remote.serving;
    s.remote.push_back(std::move(remote));
  }
  s.serving_of_rank.resize(static_cast<size_t>(opt.np));
  for (int32_t r = 0; r < opt.np; ++r) {
    const int h = plan.placement.rank_host[static_cast<size_t>(r)];
    s.serving_of_rank[static_cast<size_t>(r)] = here(h) ? 0 : serving_of_host[static_cast<size_t>(h)];
  }
  return s;
}

std::vector<LaunchRank> launch_ranks(const std::vector<int32_t>& ranks, const LaunchPlan& plan) {
  const Placement& placement = plan.placement;
  std::vector<LaunchRank> out;
  out.reserve(ranks.size());
  for (int32_t r : ranks) {
    const auto i = static_cast<size_t>(r);
    // Ranks past the end of rank_slots get an empty string.
    out.push_back({r, placement.smp_id[i], placement.smp_process[i], plan.rank_app(r),
                   i < plan.rank_slots.size() ? plan.rank_slots[i] : std::string()});
  }
  return out;
}

}  // namespace zr
