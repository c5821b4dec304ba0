// Starting the agents of a job inside a Slurm allocation: one srun, one
// task per node, so that Slurm accounts for every rank and contains it,
// and ends them all when the step ends. The secret travels in the
// environment srun forwards to its tasks, never on a command line.
//
// How the job's Slurm nodes are found, step by step:
//  1. choose_launcher (core/launcher_choice): inside an allocation (its
//     variables set) and without a host list, auto becomes slurm.
//  2. read_slurm_allocation (core/slurm_allocation), from parse_options:
//     the node list and tasks per node in the environment become
//     options.hosts, which size -n and the slots.
//  3. settle_allocation_nodes (here), through settle_hosts from main,
//     before the refusals that need the final names: scontrol's expansion
//     of the node list renames the nodes.
//  4. make_plan (core/launch_plan): every node with ranks gets an agent,
//     zavare_run's own included.
//  5. SlurmBootstrap::settle_listen_address (here), from plan_job: without
//     --bind, the address this host uses towards the nodes.
//  6. SlurmBootstrap::start (here): srun on those nodes, by name unless
//     they are the whole allocation.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "bootstrap.hpp"
#include "line_pump.hpp"
#include "options.hpp"

namespace zr {

// Renames the allocation's nodes (and with them the job's hosts) to what
// `scontrol show hostnames` prints for its node list; without a working
// scontrol the parser's names stay. An error text when the two disagree
// on the number of nodes, else "".
std::string settle_allocation_nodes(Options* options);

// srun's words for one agent on each of `nodes`. `whole_allocation`: the
// nodes are every node of the allocation, which then needs no node list
// (that list can be longer than a command line may be).
std::vector<std::string> srun_agent_argv(const std::string& srun,
                                         const std::vector<std::string>& nodes,
                                         bool whole_allocation, const std::string& agent_path,
                                         const std::string& connect_to);

// The environment srun is started with: `base` with the secret set (an
// inherited one replaced).
std::vector<std::string> srun_environment(const std::vector<std::string>& base,
                                          const std::string& secret);

class SlurmBootstrap final : public Bootstrap {
 public:
  // allocation_nodes: how many nodes the allocation has.
  SlurmBootstrap(EventLoop& loop, Spawn spawn, size_t allocation_nodes,
                 std::vector<std::string> base_env);
  SlurmBootstrap(const SlurmBootstrap&) = delete;
  SlurmBootstrap& operator=(const SlurmBootstrap&) = delete;

  // zavare_run may run on a login host outside the allocation: what
  // matters is the address the nodes reach it at.
  void settle_listen_address(const HostIdentity& self, LaunchPlan* plan) const override;
  void start(const AgentStart& agents, BootstrapEvents& events) override;
  bool reaped(pid_t pid, int status) override;
  // One agent cannot be taken from a step: the job's end ends the step.
  void cut_off(int) override {}
  // srun cancels the step: an agent it has not started yet cannot be told.
  void stop_unlinked(const std::vector<int>& agents) override;
  // The agents leave over their links; srun ends with them.
  void leave() override {}
  int running() const override { return running_ ? 1 : 0; }
  // The step's end takes the agents, and srun with them (finish).
  void kill_rest() override {}
  // srun cancels the step, which takes whatever of the job is left on any
  // node, and is waited for a bounded while.
  void finish() override;

 private:
  // Ends the step from the outside: srun cancels it, whatever its tasks
  // do (they get SIGKILL). Once only; srun then takes a few seconds.
  void cancel_step();

  EventLoop& loop_;
  Spawn spawn_;
  size_t allocation_nodes_;
  std::vector<std::string> base_env_;
  BootstrapEvents* events_ = nullptr;
  std::unique_ptr<LinePump> output_;
  pid_t pid_ = 0;
  bool running_ = false;
  bool cancelled_ = false;
};

}  // namespace zr
