// The job's other hosts, each served by an agent: starting the agents
// through the job's bootstrap, their links once proven, the LAUNCH each one
// gets, and every frame they send, checked against the ranks the agent
// runs and handed up as job-wide events. A broken, lost, late or foreign
// agent ends the job through remote_failed.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent_links.hpp"
#include "bootstrap.hpp"
#include "event_loop.hpp"
#include "frame_link.hpp"
#include "host_server.hpp"
#include "launch_plan.hpp"
#include "link_frames.hpp"
#include "pmi1_server.hpp"
#include "serving_hosts.hpp"

namespace zr {

// What only agents give the job: their output, their links' and remote
// shells' troubles. Their ranks' events go to the job's HostServerUp, the
// same as those of zavare_run's own host.
class RemoteHostsUp {
 public:
  virtual ~RemoteHostsUp() = default;
  virtual bool job_running() const = 0;
  virtual void remote_output(int32_t rank, int stream, const char* bytes, size_t n) = 0;
  // A whole line for the launcher's standard error, without its line end.
  virtual void remote_message(const std::string& line) = 0;
  // The remote shells' own output: whole lines with their line ends.
  virtual void remote_shell_output(const std::string& lines) = 0;
  // An agent failed: the job ends with this status, line and outcome.
  virtual void remote_failed(int status, const std::string& line, const char* outcome) = 0;
  // The agent of serving host `host` is gone, after remote_failed: what
  // the job keeps for its ranks can go.
  virtual void remote_lost(int host) = 0;
};

class RemoteHosts : private BootstrapEvents {
 public:
  // plan and bootstrap outlive this. hosts: the agents' hosts
  // (ServingHosts::remote). Their ranks' events, checked against the ranks
  // each agent runs, go to `ranks`.
  RemoteHosts(EventLoop& loop, const LaunchPlan& plan, std::vector<RemoteHost> hosts,
              Bootstrap& bootstrap, HostServerUp& ranks, RemoteHostsUp& up);
  ~RemoteHosts();
  RemoteHosts(const RemoteHosts&) = delete;
  RemoteHosts& operator=(const RemoteHosts&) = delete;

  bool empty() const { return agents_.empty(); }

  // Starts an agent on every host through the bootstrap (the agent at
  // agent_path there). launch: what every agent gets, less its ranks,
  // which are added per host. Throws std::runtime_error when the agents'
  // listener cannot be set up.
  void start(const std::string& agent_path, Launch launch);

  // One frame to every agent linked, from the same buffer.
  void send_all(const SharedBytes& frame);
  // One frame to the agent of one serving host, if it is linked.
  void send_to(int host, const SharedBytes& frame);
  // A signal for every linked agent's ranks. Before a SIGTSTP stops this
  // process, the frame is on its way (a short blocking flush).
  void pass_signal(int sig);
  // Standard input: whether every agent it goes to is linked, and the
  // frame to those (all of them, or the agent of target_host).
  bool ready_for_stdin(bool all, int target_host) const;
  void send_stdin(const SharedBytes& frame, bool all, int target_host);
  // Whether a link's send queue is full.
  bool any_full() const;
  // Stops reading every link while the launcher's own output is full.
  void pause(bool pause);

  // The job is ending: no more agents, every agent ends its ranks.
  void terminate();
  void kill();
  // Every rank has ended: the agents are told to leave.
  void leave();
  bool links_done() const;

 private:
  struct Agent {
    RemoteHost where;
    std::unique_ptr<FrameLink> link;
    bool linked = false;     // proven once
    bool link_done = false;  // linked, then the link ended
    bool shell_done = false;
  };
  struct RemoteRank {
    int32_t pid = 0;
    bool exited = false;
  };
  void linked(int agent, std::unique_ptr<FrameLink> link);
  void frame(Agent& a, Frame&& f);
  void lost(Agent& a, const std::string& why);
  // The agents' listener and the LAUNCH they get; the job's secret.
  std::string open_links(Launch launch);
  void late();
  void failed(const std::string& line) { up_.remote_failed(1, line, "agent failed"); }

  // BootstrapEvents: the processes that start the agents
  bool job_running() const override { return up_.job_running(); }
  void bootstrap_output(const std::string& lines) override { up_.remote_shell_output(lines); }
  void start_failed(const std::vector<int>& agents, const std::string& line) override;
  void shell_ended(int agent, int status) override;
  void step_ended(int status) override;

  EventLoop& loop_;
  const LaunchPlan& plan_;
  Bootstrap& bootstrap_;
  HostServerUp& ranks_up_;
  RemoteHostsUp& up_;
  std::vector<Agent> agents_;
  std::vector<RemoteRank> ranks_;
  Launch launch_;
  std::unique_ptr<AgentLinks> links_;
  bool paused_ = false;
};

}  // namespace zr
