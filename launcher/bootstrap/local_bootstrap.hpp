// The bootstrap of a job that runs on this host only: no agent to start,
// stop or wait for.
#pragma once

#include "bootstrap.hpp"

namespace zr {

class LocalBootstrap final : public Bootstrap {
 public:
  // The plan's own address: 127.0.0.1 when every host is this machine.
  void settle_listen_address(const HostIdentity&, LaunchPlan*) const override {}
  void start(const AgentStart&, BootstrapEvents&) override {}
  bool reaped(pid_t, int) override { return false; }
  void cut_off(int) override {}
  void stop_unlinked(const std::vector<int>&) override {}
  void leave() override {}
  int running() const override { return 0; }
  void kill_rest() override {}
  void finish() override {}
};

}  // namespace zr
