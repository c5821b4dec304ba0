// zavare_agent's job: serve the ranks of this host for a launcher on
// another host, over one link. It starts the ranks the launcher names,
// serves their start-up with the same rank service the launcher uses for
// its own host, reports what concerns the whole job up the link and
// carries the answers down. It ends its ranks (SIGTERM, then SIGKILL,
// whole process groups), reaps them and exits when the launcher says so,
// when the link closes or goes silent, when its remote shell dies (end of
// its standard input) or on SIGTERM, SIGINT or SIGHUP.
#pragma once

#include <string>

namespace zr {

struct AgentConfig {
  int link_fd = -1;  // connected to the launcher
  std::string host;  // this host as the launcher names it
  std::string secret;
  int stdin_fd = 0;  // the remote shell's input: its end is the agent's; -1: none
};

// Runs the agent to its end and returns its exit status: 0 when the
// launcher ended it, 1 when it lost the launcher.
int run_agent(const AgentConfig& config);

}  // namespace zr
