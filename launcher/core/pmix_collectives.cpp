/*
 * Gathers the requests of several hosts into one pending entry and answers them together when the
 * last awaited host is in. add() files a request under its operation, its ranks and the host's own
 * repeat count. host_lost() and process_ended() fail the entries that still await a host, and
 * leave a mark that later add() calls check. Answers are only returned, so passing them on is left
 * to the caller.
 */
#include "pmix_collectives.hpp"

#include <algorithm>
#include <utility>

namespace zr {

PmixCollectives::PmixCollectives(std::vector<int32_t> host_of_rank, int32_t hosts)
    : host_of_rank_(std::move(host_of_rank)), hosts_(hosts) {}

void PmixCollectives::add_processes(const std::vector<int32_t>& host_of_process) {
  host_of_rank_.insert(host_of_rank_.end(), host_of_process.begin(), host_of_process.end());
}

std::vector<PmixCollectiveOut> PmixCollectives::add(PmixCollectiveIn in) {
  auto refuse = [&in](std::string why) {
    return std::vector<PmixCollectiveOut>{{in.host, in.id, false, std::move(why), {}}};
  };
  // The same set must give the same key however it was spelled: {3,1,3} and {1,3} both become
  // {1,3}. process_ended() also needs the order for its binary search.
  std::vector<int32_t> ranks = std::move(in.ranks);
  std::sort(ranks.begin(), ranks.end());
  ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
  if (ranks.empty()) return refuse("a collective of no rank");
  std::set<int32_t> hosts;
  for (int32_t r : ranks) {
    if (r < 0 || static_cast<size_t>(r) >= host_of_rank_.size()) {
      return refuse("a collective naming rank " + std::to_string(r) + ", outside the job");
    }
    hosts.insert(host_of_rank_[static_cast<size_t>(r)]);
  }
  if (in.host < 0 || in.host >= hosts_ || hosts.count(in.host) == 0) {
    return refuse("a collective from a host that runs none of its ranks");
  }
  for (int32_t h : hosts) {
    if (lost_.count(h) != 0) return refuse("a participant's host is gone");
  }
  for (int32_t r : ranks) {
    // Its host's own part was in already unless the host is the sender's
    // and the library called anyway: only another host's ended process
    // can never come.
    if (ended_.count(r) != 0 && host_of_rank_[static_cast<size_t>(r)] != in.host) {
      return refuse("participant " + std::to_string(r) + " ended before it took part");
    }
  }
  const auto op = static_cast<uint8_t>(in.op);
  // Counted only after the checks, so a refused request uses up no number. If host 0 asks twice
  // before host 1 asks once, entries 0 and 1 are pending, and host 1's request joins entry 0. The
  // count also keeps a host from entering one entry twice.
  const uint64_t nth = asked_[{in.host, op, ranks}]++;
  Key key{op, std::move(ranks), nth};
  auto it = pending_.find(key);
  if (it == pending_.end()) it = pending_.emplace(std::move(key), Pending{std::move(hosts), {}, {}}).first;
  Pending& p = it->second;
  p.awaited.erase(in.host);
  p.in.emplace_back(in.host, in.id);
  if (!in.data.empty()) p.data[in.host] = std::move(in.data);
  if (!p.awaited.empty()) return {};
  // Every host's contribution, in host order, for every host.
  std::vector<uint8_t> merged;
  // The map is ordered by host, so arrival order does not matter: host 2's bytes follow host 0's
  // even when host 2 sent first.
  for (auto& [host, d] : p.data) merged.insert(merged.end(), d.begin(), d.end());
  std::vector<PmixCollectiveOut> out;
  for (const auto& [host, id] : p.in) out.push_back({host, id, true, {}, merged});
  pending_.erase(it);
  return out;
}

std::vector<PmixCollectiveOut> PmixCollectives::process_ended(int32_t id) {
  // Recorded before the range check, so an id that add_processes() brings in later already counts
  // as ended.
  ended_.insert(id);
  std::vector<PmixCollectiveOut> out;
  if (id < 0 || static_cast<size_t>(id) >= host_of_rank_.size()) return out;
  const int32_t host = host_of_rank_[static_cast<size_t>(id)];
  for (auto it = pending_.begin(); it != pending_.end();) {
    const std::vector<int32_t>& ranks = std::get<1>(it->first);
    // A host that is already in has done its part, so the end of one of its processes leaves the
    // entry pending.
    if (it->second.awaited.count(host) == 0 || !std::binary_search(ranks.begin(), ranks.end(), id)) {
      ++it;
      continue;
    }
    for (const auto& [h, rid] : it->second.in) {
      out.push_back({h, rid, false, "participant " + std::to_string(id) + " ended before it took part", {}});
    }
    it = pending_.erase(it);
  }
  return out;
}

std::vector<PmixCollectiveOut> PmixCollectives::host_lost(int32_t host) {
  lost_.insert(host);
  std::vector<PmixCollectiveOut> out;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.awaited.count(host) == 0) {
      ++it;
      continue;
    }
    for (const auto& [h, id] : it->second.in) out.push_back({h, id, false, "a participant's host is gone", {}});
    it = pending_.erase(it);
  }
  return out;
}

}  // namespace zr
