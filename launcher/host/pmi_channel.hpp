// The PMI-1 service of this host's ranks as the event loop sees it: a
// socketpair per rank, whose other end the rank finds in PMI_FD, read
// through the loop into the host's server (pmi1_server.hpp), with replies
// written without ever blocking the launcher. What concerns the job (the
// fence across hosts, how the job ends) goes up through the observer; the
// job's merged set comes back down through fence_out.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "byte_queue.hpp"
#include "event_loop.hpp"
#include "pmi1_server.hpp"

namespace zr {

struct PmiChannelConfig {
  int32_t nprocs = 1;
  std::vector<int32_t> local_ranks;  // the ranks started on this host
  std::vector<int32_t> appnums;      // their application numbers, in the same order
  std::string kvsname;               // the same on every host of the job
  // The value preset under PMI_process_mapping, the same on every host
  // (pmi1_process_mapping of every rank's host index): MPI libraries learn
  // from it which ranks share memory. Empty: no such key.
  std::string process_mapping;
};

// The job's one key-value space name, the same for every host.
std::string pmi_kvsname(int32_t job_id);

class PmiChannelObserver {
 public:
  virtual ~PmiChannelObserver() = default;
  // Every local rank is in a barrier: this host's puts since the last one.
  // The job answers with fence_out, on this host, once every host is in.
  virtual void pmi_fence_in(Pmi1Puts puts) = 0;
  virtual void pmi_rank_finalized(int32_t rank) = 0;
  virtual void pmi_rank_initialized(int32_t /*rank*/) {}
  // A rank asked the job's name service; the answer comes back through
  // names_answer, on this host.
  virtual void pmi_names_request(NameRequest request) = 0;
  // The rank broke the protocol; `what` says how and quotes a printable
  // excerpt of what it sent ("sent an unknown PMI command: 'cmd=x'"),
  // without naming the rank. The job must end.
  virtual void pmi_rank_failed(int32_t rank, const std::string& what) = 0;
  // The rank called abort: the job must end with this code (any int; the
  // owner maps it to an exit status). message is printable, maybe empty.
  virtual void pmi_job_aborted(int32_t rank, int32_t code, const std::string& message) = 0;
};

class PmiChannel final : private Pmi1Sink {
 public:
  PmiChannel(EventLoop& loop, PmiChannelConfig config, PmiChannelObserver& up);
  ~PmiChannel() override;
  PmiChannel(const PmiChannel&) = delete;
  PmiChannel& operator=(const PmiChannel&) = delete;

  // Before the rank starts: its socketpair, and PMI_FD, PMI_RANK and
  // PMI_SIZE appended to env. Returns the descriptor the rank's process
  // must take across exec (close-on-exec here), to be passed to the
  // spawner as keep_fd: PMI_FD names the number the spawner gives it in
  // the rank. -1 with errno and the failed call in *failed_call.
  int open(int32_t rank, std::vector<std::string>* env, const char** failed_call);
  // After the start, whether it worked or not: the launcher's copy of the
  // rank's end closes and its requests begin to be served.
  void started(int32_t rank);
  // The rank's process ended: serve what it sent before, so that a
  // finalize or a last request is known before its exit is judged.
  void drain(int32_t rank);
  // The job's fence completed: the merged puts of every host.
  void fence_out(const Pmi1Puts& merged);
  // The name service answered one of this host's ranks.
  void names_answer(const NameAnswer& answer);
  // The job is ending: nothing more is read or reported. The sockets stay
  // open until the channel goes, so that a rank waiting on one (as after
  // abort) is ended by the launcher rather than woken into an error.
  void end();

  bool finalized(int32_t rank) const;
  // What the rank last sent, when its stream ended after it spoke and
  // before a finalize; empty otherwise.
  std::string left_early(int32_t rank) const;
  // A rank ended: what it sent is read out first, so that it counts before
  // its end is judged. Then, for the message about a rank that ended
  // unfinalized: what it was doing and its last request ("while waiting
  // for the address exchange; its last PMI request: '...'") when it left early, else
  // empty.
  std::string ended_note(int32_t rank);

 private:
  struct Slot {
    int32_t rank = -1;
    int fd = -1;        // the launcher's end; -1 once the stream is over
    int child_fd = -1;  // the rank's end, held here until it started
    bool watched = false;
    bool want_out = false;  // waiting for room to write
    bool finalized = false;
    ByteQueue out;  // replies not written yet
    std::string left_early;
    bool left_past_exchange = false;  // it left with the exchange behind it
  };
  // Pmi1Sink
  void send(int32_t rank, std::string_view line) override;
  void rank_finalized(int32_t rank) override;
  void rank_initialized(int32_t rank) override { up_.pmi_rank_initialized(rank); }
  void rank_left_early(int32_t rank, const std::string& last_request) override;
  void rank_failed(int32_t rank, const std::string& reason) override;
  void job_aborted(int32_t rank, int32_t code, const std::string& message) override;
  void fence_in(Pmi1Puts puts) override;
  void names_request(NameRequest request) override { up_.pmi_names_request(std::move(request)); }

  Slot* slot(int32_t rank);
  const Slot* slot(int32_t rank) const;
  void on_ready(int32_t rank, uint32_t events);
  // One read; false once the stream is over (or reading would block).
  bool read_some(Slot& s);
  void flush(Slot& s);
  void wait_for_room(Slot& s);
  void close_stream(Slot& s);

  EventLoop& loop_;
  PmiChannelConfig config_;
  PmiChannelObserver& up_;
  std::vector<int32_t> slot_of_rank_;  // by rank, -1 when not here
  std::vector<Slot> slots_;
  std::unique_ptr<Pmi1HostServer> server_;
  std::vector<char> buf_;
  bool ended_ = false;
};

}  // namespace zr
