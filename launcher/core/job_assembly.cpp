/*
 * Gathers one batch of hellos per host into a single address table and tracks the job-wide
 * barrier. add_hellos runs the whole batch through check before it changes any lasting state, so a
 * refused batch leaves nothing behind. The first accepted hello sizes the table, and the last
 * host's batch triggers finish, which publishes the reply. Barrier entries are refused until then,
 * and the per-host barrier bits are cleared once all hosts are in, so that the next round can
 * begin.
 */
#include "job_assembly.hpp"

#include <string.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "hello_count.hpp"
#include "wire_format.hpp"

namespace zr {

namespace {

constexpr uint8_t kHostHellos = 1, kHostBarrier = 2;
// kRankHello stays set once a batch is accepted; kRankInBatch lives only within one check call,
// where it exposes a rank listed twice in the same batch.
constexpr uint8_t kRankHello = 1, kRankInBatch = 2;

std::string rank_text(int32_t rank) { return "rank " + std::to_string(rank); }

}  // namespace

// Negative counts become 0 before they size a vector, because casting them to size_t would ask for
// a huge one.
JobAssembly::JobAssembly(JobAssemblyConfig config)
    : cfg_(std::move(config)),
      nprocs_(std::max<int32_t>(cfg_.nprocs, 0)),
      host_state_(static_cast<size_t>(std::max<int32_t>(cfg_.hosts, 0)), 0),
      rank_state_(static_cast<size_t>(nprocs_), 0),
      pids_(cfg_.debugger_tables ? static_cast<size_t>(nprocs_) : 0, 0) {}

std::string JobAssembly::check(int32_t host, const std::vector<RankHello>& hellos) {
  const auto hosts = static_cast<int32_t>(host_state_.size());
  if (host < 0 || host >= hosts) {
    return "host " + std::to_string(host) + " outside 0.." + std::to_string(hosts - 1);
  }
  if (host_state_[static_cast<size_t>(host)] & kHostHellos) {
    return "host " + std::to_string(host) + " sent its hellos twice";
  }
  // A count kept from an earlier batch binds this one; with none yet, the first hello that passes
  // supplies it for the rest of the batch.
  int32_t expected = count_known_ ? count_ : kCountUnknown;
  std::string why;
  for (const RankHello& h : hellos) {
    if (h.rank < 0 || h.rank >= nprocs_) {
      why = rank_text(h.rank) + " outside 0.." + std::to_string(nprocs_ - 1);
      break;
    }
    const auto r = static_cast<size_t>(h.rank);
    if (!cfg_.rank_host_index.empty() &&
        (r >= cfg_.rank_host_index.size() || cfg_.rank_host_index[r] != host)) {
      why = rank_text(h.rank) + " does not run on host " + std::to_string(host);
      break;
    }
    if (rank_state_[r] & (kRankHello | kRankInBatch)) {
      why = rank_text(h.rank) + " said hello twice";
      break;
    }
    rank_state_[r] |= kRankInBatch;
    int64_t slot = 0;
    if (std::string bad = hello_count_error(nprocs_, cfg_.aggregation, h.count, expected, &slot);
        !bad.empty()) {
      why = rank_text(h.rank) + ": " + bad;
      break;
    }
    if (expected == kCountUnknown) expected = h.count;
    if (h.addr.size() > static_cast<size_t>(slot)) {
      why = rank_text(h.rank) + ": address block of " + std::to_string(h.addr.size()) +
            " bytes is larger than its slot of " + std::to_string(slot);
      break;
    }
  }
  // A missing rank can only be known at the last host. Duplicates are excluded by now, so the sum
  // equals nprocs_ exactly when all ranks are present: with 4 ranks, 3 in and an empty last batch,
  // 3 != 4 and the scan names the absent one.
  if (why.empty() && hosts_in_ + 1 == hosts &&
      static_cast<size_t>(ranks_in_) + hellos.size() != static_cast<size_t>(nprocs_)) {
    for (size_t r = 0; r < rank_state_.size(); ++r) {
      if (!(rank_state_[r] & (kRankHello | kRankInBatch))) {
        why = "no hello from " + rank_text(static_cast<int32_t>(r));
        break;
      }
    }
  }
  // Runs after success and failure alike, so that a corrected batch can be sent again. The range
  // test is repeated because the batch may hold the very rank that was refused for it.
  for (const RankHello& h : hellos) {
    const int32_t rank = h.rank;
    if (rank >= 0 && rank < nprocs_) rank_state_[static_cast<size_t>(rank)] &= ~kRankInBatch;
  }
  return why;
}

void JobAssembly::start_table(int32_t count) {
  int32_t table = 0;
  pmgr::address_table_size(nprocs_, cfg_.aggregation, count, &table);
  count_known_ = true;
  count_ = count;
  // Each rank owns an equal share, so a table of 64 bytes for 4 ranks puts rank 2 at offset 32.
  // Unused bytes stay zero, as the vector starts zeroed.
  slot_ = nprocs_ > 0 ? static_cast<size_t>(table) / static_cast<size_t>(nprocs_) : 0;
  building_ = std::make_shared<std::vector<unsigned char>>(static_cast<size_t>(table));
}

std::string JobAssembly::add_hellos(int32_t host, std::vector<RankHello> hellos) {
  std::string why = check(host, hellos);
  if (!why.empty()) return why;
  host_state_[static_cast<size_t>(host)] |= kHostHellos;
  ++hosts_in_;
  for (RankHello& h : hellos) {
    if (!building_) start_table(cfg_.aggregation ? h.count : 0);
    const auto r = static_cast<size_t>(h.rank);
    rank_state_[r] |= kRankHello;
    ++ranks_in_;
    if (!h.addr.empty()) memcpy(building_->data() + r * slot_, h.addr.data(), h.addr.size());
    // Swapping with a temporary releases the memory at once; clear() could keep the capacity.
    std::vector<uint8_t>().swap(h.addr);
    if (cfg_.debugger_tables) pids_[r] = h.pid;
  }
  if (hosts_in_ == static_cast<int32_t>(host_state_.size())) finish();
  return {};
}

void JobAssembly::finish() {
  if (!building_) start_table(0);  // a job without ranks
  std::vector<unsigned char>& out = *building_;
  if (cfg_.debugger_tables) {
    const auto n = static_cast<size_t>(nprocs_);
    std::string hosts;
    for (size_t j = 0; j < n; ++j) {
      if (j != 0) hosts += ' ';
      if (j < cfg_.rank_hosts.size()) hosts += cfg_.rank_hosts[j];
    }
    const size_t text_len = hosts.size() + 1;  // the closing zero byte counts
    const size_t table = out.size();
    // Growing may move the buffer, so the write pointer is taken afterwards. Two ranks on hosts a
    // and b give the text "a b", text_len 4, and 8 + 4 + 4 = 16 more bytes.
    out.resize(table + 4 * n + 4 + text_len);
    unsigned char* p = out.data() + table;
    for (size_t j = 0; j < n; ++j, p += 4) memcpy(p, &pids_[j], 4);
    pmgr::put_be32(p, static_cast<uint32_t>(text_len));
    memcpy(p + 4, hosts.c_str(), text_len);
  }
  // A non-null reply_ is what makes complete() true. building_ is null from here on, but check
  // refuses further batches because every host has reported.
  reply_ = std::move(building_);
}

bool JobAssembly::barrier_in(int32_t host, std::string* error) {
  const auto hosts = static_cast<int32_t>(host_state_.size());
  std::string why;
  if (host < 0 || host >= hosts) {
    why = "host " + std::to_string(host) + " outside 0.." + std::to_string(hosts - 1);
  } else if (!complete()) {
    why = "host " + std::to_string(host) + " entered a barrier before the table";
  } else if (host_state_[static_cast<size_t>(host)] & kHostBarrier) {
    why = "host " + std::to_string(host) + " entered a barrier twice";
  }
  if (!why.empty()) {
    if (error != nullptr) *error = why;
    return false;
  }
  host_state_[static_cast<size_t>(host)] |= kHostBarrier;
  // False without an error means that others are still awaited: with 3 hosts, two calls return
  // false and the third returns true.
  if (++in_barrier_ < hosts) return false;
  in_barrier_ = 0;
  for (uint8_t& s : host_state_) s &= static_cast<uint8_t>(~kHostBarrier);
  return true;
}

int32_t JobAssembly::reported_pid(int32_t rank) const {
  if (!cfg_.debugger_tables || rank < 0 || rank >= nprocs_) return 0;
  return pids_[static_cast<size_t>(rank)];
}

}  // namespace zr
