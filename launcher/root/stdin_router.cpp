/*
 * Moves standard input from one StdinSource to the ranks that take it, with flow control.
 * before_wait creates the source once, and its callbacks then run bytes and end. When bytes finds
 * a receiver blocked it pauses the source, and only a later before_wait resumes it, so that call
 * has to be repeated before each wait.
 */
#include "stdin_router.hpp"

#include <algorithm>

#include <unistd.h>

#include "link_frames.hpp"
#include "options.hpp"

namespace zr {

StdinRouter::StdinRouter(EventLoop& loop, int32_t stdin_rank, const LaunchPlan& plan, int hosts,
                         HostServer& here, RemoteHosts& remote)
    : loop_(loop),
      stdin_rank_(stdin_rank),
      plan_(plan),
      here_(here),
      held_(static_cast<size_t>(std::max(hosts, 1)), false),
      remote_(remote) {}

StdinRouter::~StdinRouter() = default;

void StdinRouter::before_wait(bool spawned_all, bool running) {
  if (!started_ && spawned_all && running) {
    // Bytes read earlier would miss the ranks not started yet.
    const bool all = stdin_rank_ == kStdinAll;
    const int target = stdin_rank_ >= 0 ? plan_.placement.rank_host[stdin_rank_] : -1;
    if (!remote_.ready_for_stdin(all, target)) return;
    // Set even when no rank takes input, so this block is not entered again and source_ stays
    // null.
    started_ = true;
    if (stdin_rank_ == kStdinNone) return;
    source_ = std::make_unique<StdinSource>(
        loop_, STDIN_FILENO, [this](const char* b, size_t n) { bytes(b, n); }, [this] { end(); });
  }
  // Only bytes sets paused_, so a source paused by stop alone is not resumed here.
  if (paused_ && source_ != nullptr && running && !blocked()) {
    paused_ = false;
    source_->resume();
  }
}

void StdinRouter::stop() {
  if (source_ != nullptr) source_->pause();
}

void StdinRouter::hold(int host, bool hold) {
  // Repeated requests are dropped so that holding_ counts distinct hosts: two holds and one
  // release from the same host leave it at 0.
  if (host < 0 || static_cast<size_t>(host) >= held_.size() || held_[host] == hold) return;
  held_[host] = hold;
  holding_ += hold ? 1 : -1;
}

void StdinRouter::bytes(const char* bytes, size_t n) {
  const bool all = stdin_rank_ == kStdinAll;
  const int target = all ? -1 : plan_.placement.rank_host[stdin_rank_];
  // One copy of the bytes: encoded for the agents, then handed to this host.
  StdinBytes m{std::vector<uint8_t>(bytes, bytes + n)};
  if (!remote_.empty()) remote_.send_stdin(shared_bytes(encode(m)), all, target);
  if (all || plan_.host_here[target]) here_.stdin_bytes(std::move(m.bytes));
  if (blocked()) {
    paused_ = true;
    source_->pause();
  }
}

void StdinRouter::end() {
  // The end of input travels as an empty block, to this host and to the agents alike, even when a
  // single rank takes the input.
  here_.stdin_bytes({});
  remote_.send_all(shared_bytes(encode(StdinBytes{})));
}

bool StdinRouter::blocked() const { return holding_ > 0 || remote_.any_full(); }

}  // namespace zr
