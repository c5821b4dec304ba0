#include "stdin_router.hpp"

#include <unistd.h>

#include "link_frames.hpp"
#include "options.hpp"

namespace zr {

StdinRouter::StdinRouter(EventLoop& loop, int32_t stdin_rank, bool external_ranks,
                         const LaunchPlan& plan, RankService& service, RemoteHosts& remote)
    : loop_(loop),
      stdin_rank_(stdin_rank),
      external_(external_ranks),
      plan_(plan),
      service_(service),
      remote_(remote) {}

StdinRouter::~StdinRouter() = default;

void StdinRouter::before_wait(bool spawned_all, bool running) {
  if (!started_ && spawned_all && running) {
    // Bytes read earlier would miss the ranks not started yet.
    const bool all = stdin_rank_ == kStdinAll;
    const int target = stdin_rank_ >= 0 ? plan_.placement.rank_host[stdin_rank_] : -1;
    if (!remote_.ready_for_stdin(all, target)) return;
    started_ = true;
    if (external_ || stdin_rank_ == kStdinNone) return;
    source_ = std::make_unique<StdinSource>(
        loop_, STDIN_FILENO, [this](const char* b, size_t n) { bytes(b, n); }, [this] { end(); });
  }
  if (paused_ && source_ != nullptr && running && !blocked()) {
    paused_ = false;
    source_->resume();
  }
}

void StdinRouter::stop() {
  if (source_ != nullptr) source_->pause();
}

void StdinRouter::bytes(const char* bytes, size_t n) {
  const bool all = stdin_rank_ == kStdinAll;
  const int target = all ? -1 : plan_.placement.rank_host[stdin_rank_];
  if (all || plan_.host_here[target]) service_.feed_stdin(bytes, n);
  if (!remote_.empty()) {
    remote_.send_stdin(shared_bytes(
                           encode(StdinBytes{std::vector<uint8_t>(bytes, bytes + n)})),
                       all, target);
  }
  if (blocked()) {
    paused_ = true;
    source_->pause();
  }
}

void StdinRouter::end() {
  service_.end_stdin();
  remote_.send_all(shared_bytes(encode(StdinBytes{})));
}

bool StdinRouter::blocked() const { return service_.stdin_full() || remote_.any_full(); }

}  // namespace zr
