// Starting the agents of a job inside a Slurm allocation: one srun, one
// task per node, so that Slurm accounts for every rank and contains it,
// and ends them all when the step ends. The secret travels in the
// environment srun forwards to its tasks, never on a command line.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "event_loop.hpp"
#include "output_lines.hpp"

namespace zr {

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

class SlurmBootstrap {
 public:
  // Starts a process with this environment and these standard streams,
  // reaped by the owner, who calls exited() when it ends. The pid, or -1
  // with errno set.
  using Spawn = std::function<pid_t(const std::vector<std::string>& argv,
                                    const std::vector<std::string>& env, int in_fd, int out_fd,
                                    int err_fd)>;
  // What srun and the agents wrote before their links were up: whole lines.
  using OutputFn = std::function<void(const std::string& lines)>;

  SlurmBootstrap(EventLoop& loop, Spawn spawn, OutputFn output);
  ~SlurmBootstrap();
  SlurmBootstrap(const SlurmBootstrap&) = delete;
  SlurmBootstrap& operator=(const SlurmBootstrap&) = delete;

  // Empty, or what failed ("open: ...", "fork: ...").
  std::string start(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  // The owner reaped `pid`: true when it was srun.
  bool exited(pid_t pid);
  bool running() const { return running_; }
  pid_t pid() const { return pid_; }
  // Ends the step from the outside: srun cancels it, whatever its tasks
  // do (they get SIGKILL). Once only; srun then takes a few seconds.
  void cancel_step();

 private:
  void read_output();
  void close_output();

  EventLoop& loop_;
  Spawn spawn_;
  OutputFn output_;
  OutputLines lines_;
  pid_t pid_ = 0;
  int out_fd_ = -1;
  bool running_ = false;
  bool cancelled_ = false;
};

}  // namespace zr
