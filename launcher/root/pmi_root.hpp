// The job's PMI-1 service as the launcher runs it: the PMI sockets of this
// host's ranks, and the fence across every host that serves ranks. Each
// host's puts come in (this host's through its channel, an agent's in a
// PMI_FENCE_IN frame); once every host is in, the merged set goes to this
// host's ranks and, encoded once, to every agent.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "event_loop.hpp"
#include "pmi1_kvs_merge.hpp"
#include "rank_server.hpp"
#include "pmi_channel.hpp"

namespace zr {

class PmiRootUp {
 public:
  virtual ~PmiRootUp() = default;
  // This host's ranks; see PmiChannelObserver.
  virtual void pmi_finalized(int32_t rank) = 0;
  virtual void pmi_failed(int32_t rank, const std::string& what) = 0;
  virtual void pmi_aborted(int32_t rank, int32_t code, const std::string& message) = 0;
  // Hosts disagree on a key: the job ends with this line.
  virtual void pmi_fence_failed(const std::string& line) = 0;
  // The PMI_FENCE_OUT frame for every agent.
  virtual void pmi_fence_out(const SharedBytes& frame) = 0;
};

struct PmiRootConfig {
  int32_t nprocs = 1;
  int32_t job_id = 0;
  std::vector<int32_t> local_ranks;      // this host's; none: no channel here
  std::vector<int32_t> serving_of_rank;  // which serving host has each rank
  int hosts = 1;                         // serving hosts, this one included when it serves
};

class PmiRoot final : private PmiChannelObserver {
 public:
  PmiRoot(EventLoop& loop, PmiRootConfig config, PmiRootUp& up);
  ~PmiRoot() override;
  PmiRoot(const PmiRoot&) = delete;
  PmiRoot& operator=(const PmiRoot&) = delete;

  // The PMI_process_mapping value every host presets (empty: none).
  const std::string& process_mapping() const { return mapping_; }

  // This host's ranks' channel; none when this host serves no rank.
  PmiChannel* channel() { return channel_.get(); }

  // A serving host's puts for the current fence.
  void fence_in(int serving, Pmi1Puts puts);
  // The job is ending: nothing more is served or merged.
  void end();

 private:
  void pmi_fence_in(Pmi1Puts puts) override { fence_in(0, std::move(puts)); }
  void pmi_rank_finalized(int32_t rank) override { up_.pmi_finalized(rank); }
  void pmi_rank_failed(int32_t rank, const std::string& what) override { up_.pmi_failed(rank, what); }
  void pmi_job_aborted(int32_t rank, int32_t code, const std::string& message) override {
    up_.pmi_aborted(rank, code, message);
  }

  PmiRootConfig config_;
  PmiRootUp& up_;
  std::string mapping_;
  Pmi1KvsMerge merge_;
  std::unique_ptr<PmiChannel> channel_;
  bool ended_ = false;
};

}  // namespace zr
