// The start-up protocol as one host serves it: the rank connections of the
// ranks that run here, with no I/O of its own. The owner feeds it
// connection events and bytes with the current time; it answers through
// the RankServerSink, always synchronously from inside the entry point that
// caused the answer. What concerns the whole job (the table, the barrier
// release) it reports upward and takes back from above, so the same server
// works in the launcher for its own host and in an agent on any other.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "connection_bytes.hpp"

namespace zr {

// What a rank's hello contributes to the job's table.
struct RankHello {
  int32_t rank = 0;
  int32_t count = 0;  // aggregation count
  int32_t pid = 0;    // as the rank sent it (debugger tables only), else 0
  // The leading address bytes that reach the table: at most the slot size.
  std::vector<uint8_t> addr;

  bool operator==(const RankHello& o) const {
    return rank == o.rank && count == o.count && pid == o.pid && addr == o.addr;
  }
};

struct RankServerConfig {
  int32_t nprocs = 1;  // ranks in the whole job: the table's slot size follows it
  // The ranks served here, each once, all within 0..nprocs-1.
  std::vector<int32_t> local_ranks;
  // USE_TOTALVIEW is set for the ranks: hellos carry a process id.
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
};

// What every server of rank connections asks of its owner: the I/O it
// cannot do itself, the peer check, and the news that ends a job.
class RankConnectionSink {
 public:
  virtual ~RankConnectionSink() = default;
  // Queue bytes for a connection, in order.
  virtual void send(ConnId conn, const SharedBytes& bytes) = 0;
  virtual void send_byte(ConnId conn, unsigned char byte) = 0;
  // The server has forgotten the connection; the owner closes it (after
  // flushing what is queued for it) and does not report it again.
  virtual void close(ConnId conn) = 0;
  // May the process behind conn speak for this rank? Asked once per
  // connection, as soon as its hello names a rank served here.
  virtual bool peer_may_be(ConnId conn, int32_t rank) = 0;
  // A connection that is not a valid rank: reason says what was wrong
  // (lower case, no peer address, no line end). close(conn) follows.
  virtual void bad_peer(ConnId conn, const std::string& reason) = 0;
  // A rank broke the protocol or went away: the job must end.
  virtual void rank_failed(int32_t rank, const std::string& reason) = 0;
  // A rank asked to abort the job with this code: the job must end.
  virtual void job_aborted(int32_t rank, int32_t code) = 0;
};

class RankServerSink : public RankConnectionSink {
 public:
  // A rank's hello was accepted.
  virtual void rank_connected(int32_t rank) = 0;
  // Every local rank said hello: their contributions, in local_ranks order.
  // Reported once; the table comes back through deliver_reply.
  virtual void hellos_in(std::vector<RankHello> hellos) = 0;
  // Every local rank entered the barrier; release_barrier lets them go.
  virtual void barrier_in() = 0;
  // A rank's finalize was acknowledged ('f' already queued for it).
  virtual void rank_finalized(int32_t rank) = 0;
};

class RankServer {
 public:
  RankServer(RankServerConfig config, RankServerSink& sink);
  ~RankServer();
  RankServer(const RankServer&) = delete;
  RankServer& operator=(const RankServer&) = delete;

  void on_open(ConnId conn, int64_t now_ms);
  void on_data(ConnId conn, const unsigned char* bytes, size_t n, int64_t now_ms);
  // End of stream or an error on the connection (the owner then closes it).
  void on_close(ConnId conn, int64_t now_ms);
  // Checks hello deadlines and rank silence.
  void on_tick(int64_t now_ms);
  // The ranks were stopped, or this server was: count their silence, and
  // the time left for hellos, afresh from now.
  void excuse_silence(int64_t now_ms);
  // The earliest time on_tick has something to check, or -1 for none.
  int64_t next_deadline_ms() const;

  // The job's table, sent to every local rank from this one buffer. False
  // (and nothing sent) before hellos_in or when already delivered.
  bool deliver_reply(const SharedBytes& reply, int64_t now_ms);
  // Lets every local rank out of the barrier. False (and nothing sent)
  // unless every local rank is in one.
  bool release_barrier();

  int32_t ranks_connected() const;
  int32_t ranks_finalized() const;
  bool all_finalized() const;
  // Whether this rank's hello was accepted here.
  bool said_hello(int32_t rank) const;
  // The rank a connection speaks for once its hello was accepted, else -1.
  int32_t rank_of(ConnId conn) const;
  // The process id a local rank sent in its hello (debugger tables only), else 0.
  int32_t reported_pid(int32_t rank) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zr
