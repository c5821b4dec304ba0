#include "rsh_bootstrap.hpp"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <stdexcept>

#include "facing_address.hpp"
#include "fd_flags.hpp"
#include "split_words.hpp"
#include "shell_quote.hpp"

namespace zr {

std::vector<std::string> rsh_agent_argv(const std::vector<std::string>& rsh,
                                        const std::string& host, const std::string& agent_path,
                                        const std::string& connect_to) {
  std::vector<std::string> argv = rsh;
  argv.push_back(host);
  argv.push_back(shell_command_line({agent_path, "--connect", connect_to, "--host", host}));
  return argv;
}

RshBootstrap::RshBootstrap(EventLoop& loop, Spawn spawn, const std::string& rsh,
                           std::vector<std::string> base_env, bool verbose)
    : loop_(loop), spawn_(std::move(spawn)), rsh_(split_words(rsh)),
      base_env_(std::move(base_env)), verbose_(verbose) {
  if (rsh_.empty()) throw std::runtime_error("--rsh names no command");
}

RshBootstrap::~RshBootstrap() {
  for (Shell& s : shells_) {
    if (s.in_fd >= 0) close(s.in_fd);
  }
}

void RshBootstrap::settle_listen_address(const HostIdentity& self, LaunchPlan* plan) const {
  // Hosts that are all this machine reach it on loopback.
  if (!plan->multi_host || plan->bind == "127.0.0.1") return;
  const size_t hosts = plan->placement.host_names.size();
  plan->agents_bind = "0.0.0.0";
  plan->facing.assign(hosts, "");
  for (size_t h = 0; h < hosts; ++h) {
    if (plan->host_here[h]) continue;
    // Names were resolved once, for the plan.
    const auto known = [&](const std::string&) { return plan->host_addresses[h]; };
    plan->facing[h] = address_facing({plan->placement.host_names[h]}, self, known, nullptr);
  }
}

void RshBootstrap::start(const AgentStart& agents, BootstrapEvents& events) {
  events_ = &events;
  for (size_t i = 0; i < agents.hosts.size() && events.job_running(); ++i) {
    const std::string& host = agents.hosts[i];
    const std::string& connect_to =
        i < agents.connect_each.size() ? agents.connect_each[i] : agents.connect_to;
    const std::vector<std::string> argv =
        rsh_agent_argv(rsh_, host, agents.agent_path, connect_to);
    if (verbose_) {
      // The job's secret goes through the shell's input, never its words.
      events.bootstrap_output("zavare_run: agent for " + host + " told to connect to " +
                              connect_to + ": " + shell_command_line(argv) + "\n");
    }
    const std::string why = start_shell(static_cast<int>(i), argv, agents.secret);
    if (!why.empty()) {
      events.start_failed({static_cast<int>(i)},
                          "zavare_run: cannot start the remote shell for " + host + ": " + why);
    }
  }
}

std::string RshBootstrap::start_shell(int agent, const std::vector<std::string>& argv,
                                      const std::string& secret) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return std::string("pipe2: ") + strerror(errno);
  if (pipe2(out, O_CLOEXEC) != 0) {
    const int err = errno;
    close(in[0]);
    close(in[1]);
    return std::string("pipe2: ") + strerror(err);
  }
  if (set_nonblocking(out[0]) != 0) {
    const int err = errno;
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    return std::string("fcntl: ") + strerror(err);
  }
  // An empty pipe takes one short line without blocking.
  const std::string line = secret + "\n";
  const bool written = write(in[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
  const pid_t pid = written ? spawn_(argv, base_env_, in[0], out[1], out[1]) : -1;
  const int err = errno;
  close(in[0]);
  close(out[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    return std::string(written ? "fork: " : "write: ") + strerror(err);
  }
  Shell s;
  s.agent = agent;
  s.pid = pid;
  s.in_fd = in[1];
  s.output = std::make_unique<LinePump>(
      loop_, out[0], [this](const std::string& lines) { events_->bootstrap_output(lines); });
  s.running = true;
  shells_.push_back(std::move(s));
  ++running_;
  return "";
}

bool RshBootstrap::reaped(pid_t pid, int status) {
  for (Shell& s : shells_) {
    if (s.pid != pid || !s.running) continue;
    s.running = false;
    --running_;
    // Whatever it said last comes before the news of its end.
    s.output->finish();
    // A shell that ends after its agent linked: the link says the rest.
    events_->shell_ended(s.agent, status);
    return true;
  }
  return false;
}

RshBootstrap::Shell* RshBootstrap::running_shell(int agent) {
  for (Shell& s : shells_) {
    if (s.agent == agent && s.running) return &s;
  }
  return nullptr;
}

void RshBootstrap::cut_off(int agent) {
  Shell* s = running_shell(agent);
  if (s == nullptr) return;
  if (s->in_fd >= 0) close(s->in_fd);
  s->in_fd = -1;
  killpg(s->pid, SIGTERM);
}

void RshBootstrap::stop_unlinked(const std::vector<int>& agents) {
  for (int agent : agents) {
    if (Shell* s = running_shell(agent)) killpg(s->pid, SIGTERM);
  }
}

void RshBootstrap::close_inputs() {
  for (Shell& s : shells_) {
    if (s.in_fd >= 0) close(s.in_fd);
    s.in_fd = -1;
  }
}

void RshBootstrap::signal_all(int sig) {
  for (const Shell& s : shells_) {
    if (s.running) killpg(s.pid, sig);
  }
}

}  // namespace zr
