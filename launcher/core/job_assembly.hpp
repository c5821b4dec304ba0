// The job's side of the start-up protocol, above the hosts that serve the
// ranks: it takes each host's hellos, builds the one table every rank
// receives, and says when the job-wide barrier may be released. Pure: the
// owner carries the table and the releases to the hosts.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "rank_server.hpp"

namespace zr {

struct JobAssemblyConfig {
  int32_t nprocs = 1;
  // The reply carries the process-id table and the host-name text.
  bool debugger_tables = false;
  // The table size follows the hellos' aggregation count; otherwise 0.
  bool aggregation = false;
  // Host name of every rank, in rank order, for the host-name text.
  std::vector<std::string> rank_hosts;
  // Hosts that serve ranks, numbered 0..hosts-1; each reports once.
  int32_t hosts = 1;
  // Which host serves each rank. Empty: any host may report any rank.
  std::vector<int32_t> rank_host_index;
};

class JobAssembly {
 public:
  explicit JobAssembly(JobAssemblyConfig config);

  // One host's hellos. Returns what is wrong with them, naming the rank
  // (empty when taken); a batch with an error is not taken at all. Once
  // every host is in, reply() is ready.
  std::string add_hellos(int32_t host, std::vector<RankHello> hellos);
  bool complete() const { return reply_ != nullptr; }
  // The table for every rank, byte for byte as one host would build it;
  // null until complete().
  const SharedBytes& reply() const { return reply_; }

  // A host's ranks all entered the barrier. True when that completes the
  // job's barrier, which then starts afresh. False with *error set when the
  // host may not enter now (before the table, or twice).
  bool barrier_in(int32_t host, std::string* error);

  int32_t ranks_in() const { return ranks_in_; }
  // The process id a rank reported (debugger tables only), else 0.
  int32_t reported_pid(int32_t rank) const;

 private:
  std::string check(int32_t host, const std::vector<RankHello>& hellos);
  void start_table(int32_t count);
  void finish();

  JobAssemblyConfig cfg_;
  int32_t nprocs_;
  std::vector<uint8_t> host_state_;  // per host: bit 0 hellos in, bit 1 in barrier
  std::vector<uint8_t> rank_state_;  // per rank: hello, or in the batch being checked
  std::vector<int32_t> pids_;
  int32_t hosts_in_ = 0;
  int32_t ranks_in_ = 0;
  int32_t in_barrier_ = 0;
  bool count_known_ = false;
  int32_t count_ = 0;
  size_t slot_ = 0;
  // Filled as hellos arrive, so no host's address bytes are held twice.
  std::shared_ptr<std::vector<unsigned char>> building_;
  SharedBytes reply_;
};

}  // namespace zr
