// Starting one agent on every other host through a remote shell (--rsh,
// ssh by default). The agent connects back and proves it belongs to the
// job with a per-job secret, which goes to it as one line on the remote
// shell's standard input: never on a command line, where ps would show it.
// That input stays open for the whole job, so the agent sees its end when
// the remote shell dies, and the launcher ends it by closing it.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "bootstrap.hpp"
#include "line_pump.hpp"

namespace zr {


// The words that start the agent for `host`: the remote shell's words, the
// host, and the agent's command line as one word for the remote shell.
std::vector<std::string> rsh_agent_argv(const std::vector<std::string>& rsh,
                                        const std::string& host, const std::string& agent_path,
                                        const std::string& connect_to);

class RshBootstrap final : public Bootstrap {
 public:
  // Throws std::runtime_error when `rsh` names no command.
  RshBootstrap(EventLoop& loop, Spawn spawn, const std::string& rsh,
               std::vector<std::string> base_env, bool verbose = false);
  ~RshBootstrap() override;
  RshBootstrap(const RshBootstrap&) = delete;
  RshBootstrap& operator=(const RshBootstrap&) = delete;

  // The agents' listener on every address; each agent is told the one
  // this host routes towards its host.
  void settle_listen_address(const HostIdentity& self, LaunchPlan* plan) const override;
  // One remote shell per host, in order, until one fails to start.
  void start(const AgentStart& agents, BootstrapEvents& events) override;
  bool reaped(pid_t pid, int status) override;
  // Its remote shell's input closes and its group gets SIGTERM: a
  // partitioned host must not keep the launcher waiting.
  void cut_off(int agent) override;
  // Their remote shells get SIGTERM.
  void stop_unlinked(const std::vector<int>& agents) override;
  // The remote shells' inputs close: their agents end.
  void leave() override { close_inputs(); }
  int running() const override { return running_; }
  void kill_rest() override { signal_all(SIGKILL); }
  void finish() override {}

 private:
  struct Shell {
    int agent = -1;
    pid_t pid = 0;
    int in_fd = -1;
    std::unique_ptr<LinePump> output;
    bool running = false;
  };
  // Empty, or what failed ("pipe2: ...", "fork: ...").
  std::string start_shell(int agent, const std::vector<std::string>& argv,
                          const std::string& secret);
  Shell* running_shell(int agent);
  void close_inputs();
  void signal_all(int sig);

  EventLoop& loop_;
  Spawn spawn_;
  std::vector<std::string> rsh_;
  std::vector<std::string> base_env_;
  bool verbose_ = false;  // each shell's command line goes to the user
  BootstrapEvents* events_ = nullptr;
  std::vector<Shell> shells_;
  int running_ = 0;
};

}  // namespace zr
