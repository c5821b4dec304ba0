#include "slurm_bootstrap.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sstream>

#include "command_output.hpp"
#include "facing_address.hpp"
#include "fd_flags.hpp"
#include "job_secret.hpp"
#include "name_lookup.hpp"
#include "slurm_allocation.hpp"

namespace zr {

namespace {

// srun ends its step a few seconds after it is told to.
constexpr int64_t kStepCancelMs = 8000;

// scontrol answers from its own binary, without asking the controller.
constexpr int64_t kScontrolLimitMs = 10000;

// srun says this on clusters without a task plugin, to every --cpu-bind;
// there, no binding is what the agents get anyway.
constexpr char kNoBindingNotice[] = "srun: cluster configuration lacks support for cpu binding\n";

// Whole lines without the notice above.
std::string without_notice(std::string lines) {
  const std::string notice = kNoBindingNotice;
  size_t at = 0;
  while ((at = lines.find(notice, at)) != std::string::npos) {
    if (at == 0 || lines[at - 1] == '\n') {
      lines.erase(at, notice.size());
    } else {
      at += notice.size();
    }
  }
  return lines;
}

}  // namespace

std::vector<std::string> srun_agent_argv(const std::string& srun,
                                         const std::vector<std::string>& nodes,
                                         bool whole_allocation, const std::string& agent_path,
                                         const std::string& connect_to) {
  const std::string n = std::to_string(nodes.size());
  std::vector<std::string> argv = {
      srun,
      "--nodes=" + n,
      "--ntasks=" + n,
      "--ntasks-per-node=1",
      // Ranks and other steps of the job keep the CPUs; the agents sleep.
      "--overlap",
      // Every CPU of the job on the node, for the ranks the agent starts:
      // a step's own share would be one CPU, and the ranks inherit it.
      "--whole",
      "--cpu-bind=none",
      "--mpi=none",
      // By default srun gives its input to every task.
      "--input=none",
      // A failed agent takes the others down: the job is over anyway.
      "--kill-on-bad-exit=1",
      "--export=ALL",
      "--job-name=zavare_agent",
  };
  if (!whole_allocation) {
    std::string list;
    for (const std::string& node : nodes) list += (list.empty() ? "" : ",") + node;
    argv.push_back("--nodelist=" + list);
  }
  argv.push_back(agent_path);
  argv.push_back("--connect");
  argv.push_back(connect_to);
  return argv;
}

std::vector<std::string> srun_environment(const std::vector<std::string>& base,
                                          const std::string& secret) {
  const std::string prefix = std::string(kAgentSecretVariable) + "=";
  std::vector<std::string> env;
  env.reserve(base.size() + 1);
  for (const std::string& e : base) {
    if (e.compare(0, prefix.size(), prefix) != 0) env.push_back(e);
  }
  env.push_back(prefix + secret);
  return env;
}

SlurmBootstrap::SlurmBootstrap(EventLoop& loop, Spawn spawn, size_t allocation_nodes,
                               std::vector<std::string> base_env)
    : loop_(loop),
      spawn_(std::move(spawn)),
      allocation_nodes_(allocation_nodes),
      base_env_(std::move(base_env)) {}

void SlurmBootstrap::settle_listen_address(const HostIdentity& self, LaunchPlan* plan) const {
  plan->bind = address_facing(plan->placement.host_names, self, resolve_ipv4,
                              getenv("SLURM_LAUNCH_NODE_IPADDR"));
}

void SlurmBootstrap::start(const AgentStart& agents, BootstrapEvents& events) {
  events_ = &events;
  std::string why;
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out[2] = {-1, -1};
  if (null_fd < 0) {
    why = std::string("open: /dev/null: ") + strerror(errno);
  } else if (pipe2(out, O_CLOEXEC) != 0) {
    why = std::string("pipe2: ") + strerror(errno);
    close(null_fd);
  } else if (set_nonblocking(out[0]) != 0) {
    why = std::string("fcntl: ") + strerror(errno);
    for (int fd : {null_fd, out[0], out[1]}) close(fd);
  } else {
    const pid_t pid = spawn_(srun_agent_argv("srun", agents.hosts,
                                             agents.hosts.size() == allocation_nodes_,
                                             agents.agent_path, agents.connect_to),
                             srun_environment(base_env_, agents.secret), null_fd, out[1], out[1]);
    const int err = errno;
    close(null_fd);
    close(out[1]);
    if (pid < 0) {
      close(out[0]);
      why = std::string("fork: ") + strerror(err);
    } else {
      pid_ = pid;
      running_ = true;
      output_ = std::make_unique<LinePump>(loop_, out[0], [this](const std::string& lines) {
        const std::string said = without_notice(lines);
        if (!said.empty()) events_->bootstrap_output(said);
      });
    }
  }
  if (why.empty()) return;
  std::vector<int> all(agents.hosts.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
  events.start_failed(all, "zavare_run: cannot start srun for the agents: " + why);
}

bool SlurmBootstrap::reaped(pid_t pid, int status) {
  if (!running_ || pid != pid_) return false;
  running_ = false;
  // What srun said last (which node failed) comes before the news of its end.
  output_->finish();
  events_->step_ended(status);
  return true;
}

void SlurmBootstrap::stop_unlinked(const std::vector<int>& agents) {
  if (!agents.empty()) cancel_step();
}

void SlurmBootstrap::cancel_step() {
  if (!running_ || cancelled_) return;
  cancelled_ = true;
  // SIGKILL would leave the step running; SIGTERM makes srun cancel it.
  kill(pid_, SIGTERM);
}

void SlurmBootstrap::finish() {
  if (!running_) return;
  cancel_step();
  const int64_t give_up = monotonic_ms() + kStepCancelMs;
  loop_.add_timer(give_up, [] {});
  while (running_ && monotonic_ms() < give_up) {
    if (loop_.run_once(-1) < 0 && errno != EINTR) break;
  }
}

std::string settle_allocation_nodes(Options* options) {
  std::string out, error;
  if (!command_output({"scontrol", "show", "hostnames", options->allocation.node_list},
                      kScontrolLimitMs, &out, &error)) {
    return "";
  }
  std::vector<std::string> names;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) names.push_back(line);
  }
  error = rename_nodes(names, &options->allocation);
  if (!error.empty()) return error;
  options->hosts = options->allocation.nodes;
  return "";
}

}  // namespace zr
