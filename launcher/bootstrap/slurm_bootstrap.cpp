#include "slurm_bootstrap.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "agent_secret.hpp"
#include "fd_flags.hpp"

namespace zr {

namespace {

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

SlurmBootstrap::SlurmBootstrap(EventLoop& loop, Spawn spawn, OutputFn output)
    : loop_(loop), spawn_(std::move(spawn)), output_(std::move(output)) {}

SlurmBootstrap::~SlurmBootstrap() { close_output(); }

std::string SlurmBootstrap::start(const std::vector<std::string>& argv,
                                  const std::vector<std::string>& env) {
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) return std::string("open: /dev/null: ") + strerror(errno);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    const int err = errno;
    close(null_fd);
    return std::string("pipe2: ") + strerror(err);
  }
  if (set_nonblocking(out[0]) != 0) {
    const int err = errno;
    for (int fd : {null_fd, out[0], out[1]}) close(fd);
    return std::string("fcntl: ") + strerror(err);
  }
  const pid_t pid = spawn_(argv, env, null_fd, out[1], out[1]);
  const int err = errno;
  close(null_fd);
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    return std::string("fork: ") + strerror(err);
  }
  pid_ = pid;
  out_fd_ = out[0];
  running_ = true;
  loop_.watch(out_fd_, EPOLLIN, [this](uint32_t) { read_output(); });
  return "";
}

void SlurmBootstrap::read_output() {
  char buf[4096];
  const ssize_t n = read(out_fd_, buf, sizeof buf);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
    close_output();
    return;
  }
  if (n < 0) return;
  std::string text;
  lines_.feed(0, 1, reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(n), &text);
  text = without_notice(std::move(text));
  if (!text.empty()) output_(text);
}

void SlurmBootstrap::close_output() {
  if (out_fd_ < 0) return;
  std::string rest;
  lines_.end_of_stream(0, 1, &rest);
  if (!rest.empty()) {
    if (rest.back() != '\n') rest += '\n';
    output_(rest);
  }
  loop_.unwatch(out_fd_);
  close(out_fd_);
  out_fd_ = -1;
}

bool SlurmBootstrap::exited(pid_t pid) {
  if (!running_ || pid != pid_) return false;
  running_ = false;
  // What srun said last (which node failed) comes before the news of its end.
  while (out_fd_ >= 0) {
    char buf[4096];
    const ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n <= 0) {
      close_output();
      break;
    }
    std::string text;
    lines_.feed(0, 1, reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(n), &text);
    text = without_notice(std::move(text));
    if (!text.empty()) output_(text);
  }
  return true;
}

void SlurmBootstrap::cancel_step() {
  if (!running_ || cancelled_) return;
  cancelled_ = true;
  // SIGKILL would leave the step running; SIGTERM makes srun cancel it.
  kill(pid_, SIGTERM);
}

}  // namespace zr
