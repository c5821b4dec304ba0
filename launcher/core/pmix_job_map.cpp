#include "pmix_job_map.hpp"

namespace zr {

std::vector<RankRun> rank_runs(const std::vector<int32_t>& host_of_rank) {
  std::vector<RankRun> runs;
  for (const int32_t h : host_of_rank) {
    if (!runs.empty() && runs.back().host == h) {
      ++runs.back().count;
    } else {
      runs.push_back({h, 1});
    }
  }
  return runs;
}

bool host_of_rank(const std::vector<RankRun>& runs, int32_t nprocs, int32_t hosts,
                  std::vector<int32_t>* out, std::string* error) {
  out->clear();
  int64_t total = 0;
  for (const RankRun& r : runs) {
    if (r.host < 0 || r.host >= hosts) {
      *error = "rank run on host " + std::to_string(r.host) + " of " + std::to_string(hosts);
      return false;
    }
    if (r.count <= 0 || (total += r.count) > nprocs) {
      *error = "rank runs cover more than " + std::to_string(nprocs) + " ranks";
      if (r.count <= 0) *error = "empty rank run";
      return false;
    }
  }
  if (total != nprocs) {
    *error = "rank runs cover " + std::to_string(total) + " ranks of " + std::to_string(nprocs);
    return false;
  }
  out->reserve(static_cast<size_t>(nprocs));
  for (const RankRun& r : runs) out->insert(out->end(), static_cast<size_t>(r.count), r.host);
  return true;
}

PmixJobMap pmix_job_map(const std::vector<std::string>& hosts, int32_t host,
                        const std::vector<int32_t>& host_of_rank) {
  PmixJobMap m;
  m.nprocs = static_cast<int32_t>(host_of_rank.size());
  m.node_id = host;
  std::vector<std::string> per_host(hosts.size());
  for (size_t i = 0; i < hosts.size(); ++i) {
    if (i > 0) m.node_list += ',';
    m.node_list += hosts[i];
  }
  for (int32_t r = 0; r < m.nprocs; ++r) {
    const int32_t h = host_of_rank[static_cast<size_t>(r)];
    if (h < 0 || static_cast<size_t>(h) >= hosts.size()) continue;
    std::string& list = per_host[static_cast<size_t>(h)];
    if (!list.empty()) list += ',';
    list += std::to_string(r);
    if (h == host) {
      const auto n = static_cast<int32_t>(m.local.size());
      m.local.push_back({r, n, n});
    }
  }
  for (size_t i = 0; i < per_host.size(); ++i) {
    if (i > 0) m.procs_by_node += ';';
    m.procs_by_node += per_host[i];
  }
  if (host >= 0 && static_cast<size_t>(host) < per_host.size()) {
    m.local_peers = per_host[static_cast<size_t>(host)];
  }
  if (!m.local.empty()) m.local_leader = m.local.front().rank;
  return m;
}

}  // namespace zr
