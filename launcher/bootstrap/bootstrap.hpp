// How zavare_run gets an agent going on each of the job's other hosts, and
// takes it down again. One way per job, picked once from the settled
// launcher, after which the job never asks which one it holds:
//  - LocalBootstrap (local_bootstrap.hpp): the job runs on this host only;
//    there are no agents, and every step does nothing.
//  - RshBootstrap (rsh_bootstrap.hpp): a remote shell per host, whose
//    standard input carries the job's secret and stays open for the job.
//  - SlurmBootstrap (slurm_bootstrap.hpp): one srun step, an agent per node
//    of the allocation.
// The agents' links, their LAUNCH and their frames are RemoteHosts' part.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "event_loop.hpp"
#include "launch_plan.hpp"
#include "launcher_choice.hpp"
#include "options.hpp"

namespace zr {

// What a bootstrap tells its owner of the agents it started. Agents are
// numbered as in AgentStart::hosts.
class BootstrapEvents {
 public:
  virtual ~BootstrapEvents() = default;
  // False once the job is ending: no more agents are started.
  virtual bool job_running() const = 0;
  // What the started processes wrote: whole lines with their line ends.
  virtual void bootstrap_output(const std::string& lines) = 0;
  // These agents could not be started; `line` says so, for the user.
  virtual void start_failed(const std::vector<int>& agents, const std::string& line) = 0;
  // The remote shell of `agent` ended, with this wait status.
  virtual void shell_ended(int agent, int status) = 0;
  // The step that held every agent ended, with srun's wait status.
  virtual void step_ended(int status) = 0;
};

struct AgentStart {
  std::vector<std::string> hosts;  // an agent for each, in agent order
  std::string agent_path;          // zavare_agent there
  std::string connect_to;          // the agents' listener, host:port
  std::string secret;              // proves an agent belongs to the job
  // Per agent, when hosts reach this one at different addresses: ADDR:PORT
  // each (else connect_to for all).
  std::vector<std::string> connect_each;
};

class Bootstrap {
 public:
  // Starts a process with exactly this environment and these standard
  // streams, leading a process group of its own. The owner reaps it and
  // passes its end to reaped(). The pid, or -1 with errno.
  using Spawn = std::function<pid_t(const std::vector<std::string>& argv,
                                    const std::vector<std::string>& env, int in_fd, int out_fd,
                                    int err_fd)>;

  virtual ~Bootstrap() = default;

  // Once the job is planned, when --bind gave no address: the address
  // the agents' hosts reach this one at, in plan->bind. The remote shell
  // keeps the plan's own (see make_plan).
  virtual void settle_listen_address(const HostIdentity& self, LaunchPlan* plan) const = 0;

  // Starts an agent on every host; failures go to events, which hears of
  // the agents from then on and outlives this.
  virtual void start(const AgentStart& agents, BootstrapEvents& events) = 0;
  // The owner reaped `pid`: true when it was a process of this bootstrap,
  // whose end events has heard of by the time this returns.
  virtual bool reaped(pid_t pid, int status) = 0;

  // `agent` lost its link while the job runs: without it, the agent hears
  // of the job's end only from the process that started it.
  virtual void cut_off(int agent) = 0;
  // The job is ending before these agents linked: nothing can tell them.
  virtual void stop_unlinked(const std::vector<int>& agents) = 0;
  // Every rank has ended: every agent is told to leave.
  virtual void leave() = 0;
  // Processes of this bootstrap still running.
  virtual int running() const = 0;
  // Past the job's end: SIGKILL to what is left of them.
  virtual void kill_rest() = 0;
  // The last step, once the job's loop is over; may run the loop a
  // bounded while.
  virtual void finish() = 0;
};

struct BootstrapConfig {
  size_t agents = 0;                  // hosts that get an agent
  std::string rsh;                    // --rsh
  size_t allocation_nodes = 0;        // in the Slurm allocation
  std::vector<std::string> base_env;  // what the started processes get
  bool verbose = false;               // --verbose
};

// The bootstrap of the settled launcher (settle_launcher), or the local
// one when no host gets an agent. Throws std::runtime_error for an --rsh
// that names no command when the remote shell is needed.
std::unique_ptr<Bootstrap> make_bootstrap(Launcher settled, const BootstrapConfig& config,
                                          EventLoop& loop, Bootstrap::Spawn spawn);

// Before anything is sized by the job's hosts: options->hosts as the
// bootstrap of options->launcher finds them. Only Slurm names them itself
// (settle_allocation_nodes); rsh and local take the host list as given,
// and so does auto, which becomes one of the two. An error text, or "".
std::string settle_hosts(Options* options);

}  // namespace zr
