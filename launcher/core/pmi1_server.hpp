// The PMI-1 service of one host, with no I/O of its own: each local rank
// has its own stream (a socketpair end, so no peer check), whose bytes the
// owner feeds in; replies and events go out through the sink, always
// synchronously from inside the call that caused them.
//
// The key-value space is one per job. A put becomes visible to every rank
// once the next barrier has completed job-wide: the host collects its
// ranks' puts and, when all its ranks are in the barrier, hands them up in
// one fence_in(); the job's merge (pmi1_kvs_merge.hpp) sends every host the
// same merged set, which fence_out() applies to this host's one copy before
// it releases its ranks. A get is answered from that copy.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "name_service.hpp"

namespace zr {

// The family of the job's name service that PMI-1 ranks publish in: their
// values are the port strings as the rank sent them.
constexpr const char* kPmi1NameFamily = "pmi1";

struct Pmi1Put {
  std::string key;
  std::string value;
  int32_t rank = -1;  // who put it, for messages about conflicts
};
using Pmi1Puts = std::vector<Pmi1Put>;
// One merged set, shared by every host it goes to.
using SharedPmi1Puts = std::shared_ptr<const Pmi1Puts>;

struct Pmi1HostConfig {
  int32_t nprocs = 1;               // the job's size, also its universe size
  std::vector<int32_t> local_ranks; // ranks served here, each at most once
  std::string kvsname = "kvs_0";    // the job's one space: a word, < kPmi1KvsNameMax
  int32_t appnum = 0;
  // MPMD: each local rank's own application number, in the order of
  // local_ranks; empty: appnum for every rank.
  std::vector<int32_t> appnums;
  // Keys every rank can get from the start, as a launcher provides
  // PMI_process_mapping (see pmi1_process_mapping.hpp).
  std::vector<std::pair<std::string, std::string>> preset;
};

// What concerns the launcher about one rank.
class Pmi1RankSink {
 public:
  virtual ~Pmi1RankSink() = default;
  // Queue a reply line (newline included) for the rank's stream.
  virtual void send(int32_t rank, std::string_view line) = 0;
  // The rank said init and was accepted: it takes part in the job's
  // start-up as a rank that said hello to the client protocol does.
  virtual void rank_initialized(int32_t /*rank*/) {}
  // The rank said finalize and was acknowledged.
  virtual void rank_finalized(int32_t rank) = 0;
  // The rank's stream ended after it had spoken, without a finalize. Not
  // fatal on its own: the launcher weighs it with the rank's exit status.
  virtual void rank_left_early(int32_t rank, const std::string& last_request) = 0;
  // The rank broke the protocol: the job must end. reason names the rank
  // and, cut to a printable excerpt, what it sent.
  virtual void rank_failed(int32_t rank, const std::string& reason) = 0;
  // abort with its exit code (1 when it carried none) and message (may be
  // empty, printable): the job must end with that code.
  virtual void job_aborted(int32_t rank, int32_t code, const std::string& message) = 0;
};

class Pmi1Sink : public Pmi1RankSink {
 public:
  // Every local rank is in barrier_in: the puts made here since the last
  // fence, for the job's merge.
  virtual void fence_in(Pmi1Puts puts) = 0;
  // A rank published, looked up or unpublished a service name: a request
  // for the job's name service (its host left for the owner to set). The
  // rank waits for names_answer.
  virtual void names_request(NameRequest request) = 0;
};

class Pmi1HostServer {
 public:
  Pmi1HostServer(Pmi1HostConfig config, Pmi1Sink& sink);
  ~Pmi1HostServer();
  Pmi1HostServer(const Pmi1HostServer&) = delete;
  Pmi1HostServer& operator=(const Pmi1HostServer&) = delete;

  // Bytes from a local rank's stream, in any split. Unknown ranks are ignored.
  void on_data(int32_t rank, const char* bytes, size_t n);
  // The rank's stream reached its end or failed.
  void on_close(int32_t rank);
  // The fence completed job-wide: apply the merged set, release the ranks.
  void fence_out(const Pmi1Puts& merged);
  // The name service's answer to a names_request: the rank's reply. One
  // that no rank waits for (its rank gone, the job over) is dropped.
  void names_answer(const NameAnswer& answer);

  // Once the job must end (rank_failed or job_aborted was reported), the
  // server reads nothing more and reports nothing more.
  bool over() const;
  // Keys in this host's copy, presets included.
  size_t kvs_keys() const;
  // A barrier has released the rank and it waits for no answer now: the
  // address exchange is behind it, whatever its last request was.
  bool past_exchange(int32_t rank) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zr
