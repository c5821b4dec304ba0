// What a host's PMIx server tells its ranks about where the job's ranks
// are, derived from the placement the launcher already made: the hosts in
// order, which ranks each holds, and for this host's ranks their local and
// node ranks. Open MPI reads these at start-up to learn which peers share
// its memory and who leads the node.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace zr {

// A run of consecutive ranks on one host: how the LAUNCH frame carries the
// job's placement in a size that grows with the hosts, not the ranks, when
// ranks fill hosts in order.
struct RankRun {
  int32_t host = 0;
  int32_t count = 0;
};

// host_of_rank[r]: the serving-host index of rank r.
std::vector<RankRun> rank_runs(const std::vector<int32_t>& host_of_rank);
// The inverse; false (with *error) when the runs do not cover exactly
// nprocs ranks or name a host outside [0, hosts).
bool host_of_rank(const std::vector<RankRun>& runs, int32_t nprocs, int32_t hosts,
                  std::vector<int32_t>* out, std::string* error);

struct PmixLocalRank {
  int32_t rank = 0;
  int32_t local_rank = 0;  // among this host's ranks, in rank order
  int32_t node_rank = 0;   // the same: one job per host
};

struct PmixJobMap {
  int32_t nprocs = 0;
  int32_t node_id = 0;                 // this host
  std::string node_list;               // "a,b,c": every host, by index
  std::string procs_by_node;           // "0,1;2,3": each host's ranks, by index
  std::string local_peers;             // "2,3": this host's ranks
  int32_t local_leader = -1;           // lowest rank here
  std::vector<PmixLocalRank> local;    // this host's ranks, in rank order
};

// hosts: every serving host's name, by index; host: this one.
PmixJobMap pmix_job_map(const std::vector<std::string>& hosts, int32_t host,
                        const std::vector<int32_t>& host_of_rank);

}  // namespace zr
