#include "pmi_root.hpp"

#include "link_frames.hpp"
#include "pmi1_process_mapping.hpp"

namespace zr {

PmiRoot::PmiRoot(EventLoop& loop, PmiRootConfig config, PmiRootUp& up)
    : config_(std::move(config)),
      up_(up),
      // Serving hosts, not host names: names that are all this host share
      // its memory.
      mapping_(pmi1_process_mapping(config_.serving_of_rank)),
      merge_(config_.hosts) {
  if (config_.local_ranks.empty()) return;
  PmiChannelConfig c;
  c.nprocs = config_.nprocs;
  c.local_ranks = config_.local_ranks;
  c.kvsname = pmi_kvsname(config_.job_id);
  c.process_mapping = mapping_;
  PmiChannelObserver& observer = *this;
  channel_ = std::make_unique<PmiChannel>(loop, std::move(c), observer);
}

PmiRoot::~PmiRoot() = default;

void PmiRoot::fence_in(int serving, Pmi1Puts puts) {
  if (ended_) return;
  const std::string error = merge_.add(serving, std::move(puts));
  if (!error.empty()) {
    up_.pmi_fence_failed("zavare_run: " + error);
    return;
  }
  if (!merge_.complete()) return;
  const SharedPmi1Puts merged = merge_.take();
  if (config_.hosts > (channel_ != nullptr ? 1 : 0)) {
    up_.pmi_fence_out(shared_bytes(encode_pmi_fence_out(*merged)));
  }
  if (channel_ != nullptr) channel_->fence_out(*merged);
}

void PmiRoot::end() {
  if (ended_) return;
  ended_ = true;
  if (channel_ != nullptr) channel_->end();
}

}  // namespace zr
