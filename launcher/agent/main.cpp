// zavare_agent --connect ADDR:PORT [--host NAME]
//
// Started by zavare_run, one per host, through a remote shell or as one
// task of a Slurm job step; not meant to be run by hand. Through a remote
// shell the job's secret arrives as the first line of standard input,
// which stays open for as long as the job runs. Under srun, whose tasks'
// input is not the launcher's to hold, it arrives in the environment srun
// forwards, and the step's end is what ends an agent whose launcher died.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "agent.hpp"
#include "job_secret.hpp"
#include "rank_spawner.hpp"

namespace {

constexpr int kSecretWaitMs = 60000;
constexpr int kConnectWaitMs = 30000;

int usage() {
  fputs("usage: zavare_agent --connect ADDR:PORT [--host NAME]\n"
        "(started by zavare_run on the hosts of a job; the job's secret is in\n"
        "ZAVARE_AGENT_SECRET or else the first line of standard input; the host\n"
        "is SLURMD_NODENAME or else this host's name when --host is not given)\n",
        stderr);
  return 2;
}

// The first line of standard input, read a byte at a time so that nothing
// after it is taken from the stream.
bool read_secret(std::string* secret) {
  for (;;) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const int ready = poll(&p, 1, kSecretWaitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char c;
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return !secret->empty();
    if (secret->size() >= 1024) return false;
    *secret += c;
  }
}

// The name the launcher knows this host by: a Slurm node's own name (which
// need not be its host name: several nodes may share one machine), else
// the host name.
std::string own_host_name() {
  const char* node = getenv("SLURMD_NODENAME");
  if (node != nullptr && *node != '\0') return node;
  char name[256] = "";
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

int connect_to(const std::string& where) {
  const size_t colon = where.rfind(':');
  if (colon == std::string::npos) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  const int port = atoi(where.c_str() + colon + 1);
  if (inet_pton(AF_INET, where.substr(0, colon).c_str(), &a.sin_addr) != 1 || port <= 0 ||
      port > 65535) {
    errno = EINVAL;
    return -1;
  }
  a.sin_port = htons(static_cast<uint16_t>(port));
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  pollfd p{fd, POLLOUT, 0};
  int ready;
  while ((ready = poll(&p, 1, kConnectWaitMs)) < 0 && errno == EINTR) {
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (ready == 0) err = ETIMEDOUT;
  if (ready > 0) getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (ready < 0 || err != 0) {
    if (err == 0) err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  std::string connect, host;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--version") {
      puts("zavare_agent " ZAVARE_VERSION);
      return 0;
    }
    if (i + 1 >= argc) return usage();
    if (arg == "--connect") {
      connect = argv[++i];
    } else if (arg == "--host") {
      host = argv[++i];
    } else {
      return usage();
    }
  }
  if (host.empty()) host = own_host_name();
  if (connect.empty() || host.empty()) return usage();
  signal(SIGPIPE, SIG_IGN);
  // First, so that the ranks' descriptors (PMI_FD among them) get the
  // same low numbers on every host; failing here is told when ranks start.
  zr::reserve_spawn_slots();
  zr::name_host_in_start_failures(host);
  zr::AgentConfig config;
  config.host = host;
  if (const char* secret = getenv(zr::kAgentSecretVariable)) {
    config.secret = secret;
    // The ranks inherit this environment and must not learn it.
    unsetenv(zr::kAgentSecretVariable);
    // srun's input is not ours: its end tells nothing.
    config.stdin_fd = -1;
  } else if (!read_secret(&config.secret)) {
    fprintf(stderr, "zavare_agent on %s: no secret on standard input\n", host.c_str());
    return 1;
  }
  if (config.secret.empty()) {
    fprintf(stderr, "zavare_agent on %s: %s is empty\n", host.c_str(), zr::kAgentSecretVariable);
    return 1;
  }
  config.link_fd = connect_to(connect);
  if (config.link_fd < 0) {
    fprintf(stderr,
            "zavare_agent on %s: connect %s: %s; if this host cannot reach zavare_run at that "
            "address, give zavare_run --bind with one it can\n",
            host.c_str(), connect.c_str(), strerror(errno));
    return 1;
  }
  try {
    return zr::run_agent(config);
  } catch (const std::exception& e) {
    fprintf(stderr, "zavare_agent on %s: %s\n", host.c_str(), e.what());
    return 1;
  }
}
