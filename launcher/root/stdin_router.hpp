// The launcher's standard input, carried to the rank(s) that take it: on
// this host through the rank service, elsewhere in STDIN frames. Nothing
// is read before every rank it goes to can take it, and reading pauses
// while any of them is full.
#pragma once

#include <stdint.h>

#include <memory>

#include "event_loop.hpp"
#include "launch_plan.hpp"
#include "rank_service.hpp"
#include "remote_hosts.hpp"
#include "stdin_source.hpp"

namespace zr {

class StdinRouter {
 public:
  // stdin_rank: a rank, kStdinAll or kStdinNone; simulated ranks take none.
  StdinRouter(EventLoop& loop, int32_t stdin_rank, bool external_ranks, const LaunchPlan& plan,
              RankService& service, RemoteHosts& remote);
  ~StdinRouter();

  // Before every wait: start reading once the ranks are all started and
  // the agents it goes to linked; read on once there is room again.
  void before_wait(bool spawned_all, bool running);
  // The job is ending: read no more.
  void stop();

 private:
  void bytes(const char* bytes, size_t n);
  void end();
  bool blocked() const;

  EventLoop& loop_;
  int32_t stdin_rank_;
  bool external_;
  const LaunchPlan& plan_;
  RankService& service_;
  RemoteHosts& remote_;
  std::unique_ptr<StdinSource> source_;
  bool started_ = false;
  bool paused_ = false;
};

}  // namespace zr
