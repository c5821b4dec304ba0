// The job's side of PMIx connect and disconnect, pure: a collective over
// the ranks it names. Each host's server library calls its host once when
// every local participant has called; the host sends one request up, and
// the collective completes when every host that runs a participant has
// sent the same one. Requests are matched by operation, the ranks named,
// and how many times the host asked for that same set before, so that a
// set connected twice in a row is two collectives, not one.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace zr {

// A fence here is one over part of the job, or over a spawn's processes:
// the whole first job's fence has its own way (pmix_fence_merge).
enum class PmixCollectiveOp : uint8_t { kConnect = 1, kDisconnect = 2, kFence = 3 };

struct PmixCollectiveIn {
  PmixCollectiveOp op = PmixCollectiveOp::kConnect;
  int32_t host = 0;  // the serving host it came from, set by the job
  uint32_t id = 0;   // the host's own number for it, given back
  std::vector<int32_t> ranks;  // the participants' ids, every one spelled out
  std::vector<uint8_t> data;   // a fence's: the host's contribution
};

struct PmixCollectiveOut {
  int32_t host = 0;
  uint32_t id = 0;
  bool ok = true;
  std::string error;  // when not ok: why, lower case, naming no host
  std::vector<uint8_t> data;  // a fence's: every host's contribution, in host order
};

class PmixCollectives {
 public:
  // host_of_rank[r]: the serving host of rank r.
  PmixCollectives(std::vector<int32_t> host_of_rank, int32_t hosts);
  // A spawn's processes: the next ids, on these hosts.
  void add_processes(const std::vector<int32_t>& host_of_process);
  // The serving host of a process of the job, or -1 for an id it has not.
  int32_t host_of(int32_t id) const {
    return id >= 0 && static_cast<size_t>(id) < host_of_rank_.size() ? host_of_rank_[static_cast<size_t>(id)] : -1;
  }

  // A host's request. The answers it completes or fails: none while other
  // hosts are awaited, one for every host that sent once it is complete,
  // one for the sender alone when the request is malformed (no rank, a
  // rank out of range, a sender that runs none of the ranks) or names a
  // host that is gone.
  std::vector<PmixCollectiveOut> add(PmixCollectiveIn in);
  // The host is gone: every collective awaiting it fails for the hosts
  // that sent, and every later one that needs it fails at once.
  std::vector<PmixCollectiveOut> host_lost(int32_t host);
  // A process ended: a collective that names it and still awaits its
  // host can never complete (its host's library waits for it), so it fails
  // for the hosts that sent; so does every later one that names it.
  std::vector<PmixCollectiveOut> process_ended(int32_t id);
  // The job is ending: pending collectives are dropped unanswered.
  void drop() { pending_.clear(); }

  size_t pending() const { return pending_.size(); }

 private:
  using Key = std::tuple<uint8_t, std::vector<int32_t>, uint64_t>;  // op, ranks, nth
  struct Pending {
    std::set<int32_t> awaited;              // hosts not yet in
    std::vector<std::pair<int32_t, uint32_t>> in;  // host, id of those in
    std::map<int32_t, std::vector<uint8_t>> data;  // by host
  };

  std::vector<int32_t> host_of_rank_;
  int32_t hosts_;
  std::set<int32_t> lost_;
  std::set<int32_t> ended_;  // processes that ended
  // How many times each host asked for an operation on a set of ranks.
  std::map<std::tuple<int32_t, uint8_t, std::vector<int32_t>>, uint64_t> asked_;
  std::map<Key, Pending> pending_;
};

}  // namespace zr
