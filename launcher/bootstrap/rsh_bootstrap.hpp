// Starting one agent on every other host through a remote shell (--rsh,
// ssh by default). The agent connects back and proves it belongs to the
// job with a per-job secret, which goes to it as one line on the remote
// shell's standard input: never on a command line, where ps would show it.
// That input stays open for the whole job, so the agent sees its end when
// the remote shell dies, and the launcher ends it by closing it.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "event_loop.hpp"
#include "output_lines.hpp"

namespace zr {

// Where zavare_agent is unless --agent says otherwise: next to the running
// executable (through /proc/self/exe), on every host alike.
std::string agent_next_to(const std::string& executable);
std::string own_executable();

// The words that start the agent for `host`: the remote shell's words, the
// host, and the agent's command line as one word for the remote shell.
std::vector<std::string> rsh_agent_argv(const std::vector<std::string>& rsh,
                                        const std::string& host, const std::string& agent_path,
                                        const std::string& connect_to);

class RshBootstrap {
 public:
  // Starts a process with these three standard streams, reaped by the
  // owner, who calls exited() when it ends. The pid, or -1 with errno.
  using Spawn = std::function<pid_t(const std::vector<std::string>& argv, int in_fd, int out_fd,
                                    int err_fd)>;
  // The remote shell's own output (ssh's complaints, an agent's last words
  // before its link was up): whole lines with their line ends.
  using OutputFn = std::function<void(int host, const std::string& lines)>;

  RshBootstrap(EventLoop& loop, Spawn spawn, OutputFn output);
  ~RshBootstrap();
  RshBootstrap(const RshBootstrap&) = delete;
  RshBootstrap& operator=(const RshBootstrap&) = delete;

  // Starts the remote shell for host index `host` and hands it the secret.
  // Empty, or what failed ("pipe2: ...", "fork: ...").
  std::string start(int host, const std::vector<std::string>& argv, const std::string& secret);
  // The owner reaped a process: true when it was a remote shell (its host in *host).
  bool exited(pid_t pid, int* host);

  // Closes the remote shells' standard input (one, or all): their agents end.
  void close_input(int host);
  void close_inputs();
  // Signals every remote shell still running (its whole group).
  void signal_all(int sig);
  int running() const { return running_; }
  pid_t pid(int host) const;

 private:
  struct Shell {
    int host = -1;
    pid_t pid = 0;
    int in_fd = -1;
    int out_fd = -1;
    bool running = false;
  };
  void read_output(size_t i);
  void close_output(Shell& s);

  EventLoop& loop_;
  Spawn spawn_;
  OutputFn output_;
  std::vector<Shell> shells_;
  OutputLines lines_;
  int running_ = 0;
};

}  // namespace zr
