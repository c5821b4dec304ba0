// The launcher's standard input, carried to the rank(s) that take it: on
// this host through its host server, elsewhere in STDIN frames. Nothing
// is read before every rank it goes to can take it, and reading pauses
// while any host it feeds asks to hold it or any link is full.
#pragma once

#include <stdint.h>

#include <memory>
#include <vector>

#include "event_loop.hpp"
#include "launch_plan.hpp"
#include "host_server.hpp"
#include "remote_hosts.hpp"
#include "stdin_source.hpp"

namespace zr {

class StdinRouter {
 public:
  // stdin_rank: a rank, kStdinAll or kStdinNone. hosts: the serving hosts.
  StdinRouter(EventLoop& loop, int32_t stdin_rank, const LaunchPlan& plan, int hosts,
              HostServer& here, RemoteHosts& remote);
  ~StdinRouter();

  // Before every wait: start reading once the ranks are all started and
  // the agents it goes to linked; read on once there is room again.
  void before_wait(bool spawned_all, bool running);
  // The job is ending: read no more.
  void stop();
  // A serving host has too much input waiting (or room again).
  void hold(int host, bool hold);

 private:
  void bytes(const char* bytes, size_t n);
  void end();
  bool blocked() const;

  EventLoop& loop_;
  int32_t stdin_rank_;
  const LaunchPlan& plan_;
  HostServer& here_;
  std::vector<bool> held_;  // by serving host
  int holding_ = 0;
  RemoteHosts& remote_;
  std::unique_ptr<StdinSource> source_;
  bool started_ = false;
  bool paused_ = false;
};

}  // namespace zr
