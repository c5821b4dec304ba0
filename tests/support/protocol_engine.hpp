// The start-up protocol for a whole job served from one host: one
// RankServer for every rank with the job's table assembled from its hellos
// and handed straight back. No I/O of its own: the owner feeds it connection
// events and bytes with the current time, and it answers through the
// EngineSink callbacks, always synchronously from inside the entry point
// that caused them. The launcher itself never serves a job this way (its
// host's RankService reports upward instead); tests, fuzzers and
// benchmarks drive the protocol through this.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "rank_server.hpp"

namespace zr {

struct EngineConfig {
  int32_t nprocs = 1;
  // USE_TOTALVIEW is set for the ranks: hellos carry a process id and the
  // reply carries the process-id table and host-name text.
  bool debugger_tables = false;
  // DOZIDU_AGGR_ENABLE=1 is set for the ranks: the table size follows the
  // aggregation count of the hellos; otherwise every hello must carry 0.
  bool aggregation = false;
  // Largest address block accepted in a hello.
  int32_t max_addrlen = 64 * 1024;
  // A connection that has not completed a valid hello this long after it
  // opened is rejected. 0: no limit.
  int64_t hello_timeout_ms = 0;
  // A rank silent this long after its table went out (and before its
  // finalize) ends the job. 0: no liveness check.
  int64_t silence_limit_ms = 0;
  // Host name of every rank, in rank order, for the host-name text.
  std::vector<std::string> rank_hosts;
};

enum class Milestone {
  kRankConnected,  // a rank's hello was accepted (rank given)
  kAllHellosIn,    // every rank said hello (rank -1)
  kTablesSent,     // the reply went to every rank (rank -1)
  kBarrierReleased,// every rank entered a barrier and was released (rank -1)
  kRankFinalized,  // a rank's finalize was acknowledged (rank given)
};

class EngineSink : public RankConnectionSink {
 public:
  virtual void milestone(Milestone what, int32_t rank) = 0;
};

class ProtocolEngine {
 public:
  ProtocolEngine(EngineConfig config, EngineSink& sink);
  ~ProtocolEngine();
  ProtocolEngine(const ProtocolEngine&) = delete;
  ProtocolEngine& operator=(const ProtocolEngine&) = delete;

  void on_open(ConnId conn, int64_t now_ms);
  void on_data(ConnId conn, const unsigned char* bytes, size_t n,
               int64_t now_ms);
  // End of stream or an error on the connection (the owner then closes it).
  void on_close(ConnId conn, int64_t now_ms);
  // Checks hello deadlines and rank silence.
  void on_tick(int64_t now_ms);
  // The earliest time on_tick has something to check, or -1 for none.
  int64_t next_deadline_ms() const;

  int32_t ranks_connected() const;
  int32_t ranks_finalized() const;
  bool all_finalized() const;
  // The rank a connection speaks for once its hello was accepted, else -1.
  int32_t rank_of(ConnId conn) const;
  // The process id a rank sent in its hello (debugger tables only), else 0.
  int32_t reported_pid(int32_t rank) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zr
