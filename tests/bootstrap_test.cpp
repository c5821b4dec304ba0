// The ways agents get started: which one a job gets, what each one does to
// the processes it starts (stand-ins for the remote shell and srun, reaped
// here as the job reaps them) and what it tells the job of them, the pump
// for their output, and Slurm's names for its nodes.
#include "bootstrap.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "job_dir.hpp"
#include "wait_status.hpp"
#include "line_pump.hpp"
#include "local_bootstrap.hpp"
#include "rank_spawner.hpp"
#include "rsh_bootstrap.hpp"
#include "shell_quote.hpp"
#include "slurm_bootstrap.hpp"
#include "text_file.hpp"

extern char** environ;

namespace zr {
namespace {

std::vector<std::string> own_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  return env;
}

// What a bootstrap told the job, in order. Like the job, it stops wanting
// agents once a start failed, and it outlives the bootstrap, which may hand
// on a last line as it goes.
struct Told : BootstrapEvents {
  bool running = true;
  std::vector<std::string> events;  // "output", "failed 0 1: <line>", "shell 0: <status>", ...
  std::string output;

  bool job_running() const override { return running; }
  void bootstrap_output(const std::string& lines) override {
    output += lines;
    if (events.empty() || events.back() != "output") events.push_back("output");
  }
  void start_failed(const std::vector<int>& agents, const std::string& line) override {
    std::string e = "failed";
    for (int a : agents) e += " " + std::to_string(a);
    events.push_back(e + ": " + line);
    running = false;
  }
  void shell_ended(int agent, int status) override {
    events.push_back("shell " + std::to_string(agent) + ": " + wait_status_text(status));
  }
  void step_ended(int status) override { events.push_back("step: " + wait_status_text(status)); }
  bool has(const std::string& event) const {
    return std::find(events.begin(), events.end(), event) != events.end();
  }
};

// Starts what a bootstrap asks for (or a stand-in for it), and reaps it
// through the loop as the job does, looking every few milliseconds where
// the job hears of SIGCHLD. Kills whatever a failed test leaves.
class Children {
 public:
  explicit Children(EventLoop& loop) : loop_(loop) { tick(); }
  ~Children() {
    loop_.cancel_timer(timer_);
    for (pid_t pid : pids_) {
      killpg(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  void reap_into(Bootstrap* bootstrap) { bootstrap_ = bootstrap; }

  // Runs the words asked for, or `instead` with them as its arguments.
  Bootstrap::Spawn spawn(std::vector<std::string> instead = {}) {
    return [this, instead](const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, int in_fd, int out_fd,
                           int err_fd) {
      asked.push_back(argv);
      envs.push_back(env);
      std::vector<std::string> run = instead;
      run.insert(run.end(), argv.begin(), argv.end());
      const pid_t pid = spawn_process(instead.empty() ? argv : run, env, out_fd, err_fd, in_fd);
      if (pid > 0) pids_.push_back(pid);
      return pid;
    };
  }

  // Runs the loop until `done`, at most limit_ms.
  bool run_until(const std::function<bool()>& done, int64_t limit_ms = 10000) {
    const int64_t give_up = monotonic_ms() + limit_ms;
    while (!done()) {
      if (monotonic_ms() >= give_up) return false;
      loop_.run_once(50);
    }
    return true;
  }

  std::vector<std::vector<std::string>> asked;
  std::vector<std::vector<std::string>> envs;

 private:
  void tick() {
    reap();
    timer_ = loop_.add_timer(monotonic_ms() + 10, [this] { tick(); });
  }
  void reap() {
    for (size_t i = 0; i < pids_.size();) {
      int status = 0;
      if (waitpid(pids_[i], &status, WNOHANG) != pids_[i]) {
        ++i;
        continue;
      }
      const pid_t pid = pids_[i];
      pids_.erase(pids_.begin() + static_cast<long>(i));
      EXPECT_TRUE(bootstrap_ == nullptr || bootstrap_->reaped(pid, status)) << pid;
    }
  }

  EventLoop& loop_;
  Bootstrap* bootstrap_ = nullptr;
  std::vector<pid_t> pids_;
  EventLoop::TimerId timer_ = 0;
};

// A script in a directory of its own, removed with it.
class Script {
 public:
  explicit Script(const std::string& text, const std::string& name = "script")
      : dir_(zt::make_temp_dir("bootstrap")), path_(dir_ + "/" + name) {
    EXPECT_TRUE(zt::write_text(path_, "#!/bin/sh\n" + text, 0755));
  }
  ~Script() { std::filesystem::remove_all(dir_); }
  const std::string& dir() const { return dir_; }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

TEST(LinePump, HandsOnWholeLinesAndTheRestAtTheEnd) {
  EventLoop loop;
  std::string got;
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  auto pump = std::make_unique<LinePump>(loop, fds[0], [&](const std::string& l) { got += l; });
  auto put = [&](const std::string& s) {
    ASSERT_EQ(write(fds[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
  };
  put("one\ntw");
  loop.run_once(1000);
  EXPECT_EQ(got, "one\n");
  put("o\nthr");
  loop.run_once(1000);
  EXPECT_EQ(got, "one\ntwo\n");
  // Still unread when the writer is known to have ended: read, then cut.
  put("ee\nfour");
  pump->finish();
  EXPECT_EQ(got, "one\ntwo\nthree\nfour\n");
  EXPECT_FALSE(loop.watching(fds[0]));
  close(fds[1]);

  // A pump that goes away still hands on its last partial line.
  ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  got.clear();
  pump = std::make_unique<LinePump>(loop, fds[0], [&](const std::string& l) { got += l; });
  put("half");
  loop.run_once(1000);
  EXPECT_EQ(got, "");
  pump.reset();
  EXPECT_EQ(got, "half\n");
  close(fds[1]);
}

TEST(MakeBootstrap, PicksByLauncherAndLocalWithoutAgents) {
  struct Case {
    Launcher settled;
    size_t agents;
    const char* rsh;
    const char* kind;  // "local", "rsh", "slurm" or the error
  } cases[] = {
      {Launcher::kLocal, 0, "ssh", "local"},
      {Launcher::kRsh, 2, "ssh -x", "rsh"},
      // Every host turned out to be this one: no remote shell is needed.
      {Launcher::kRsh, 0, "", "local"},
      {Launcher::kRsh, 1, " ", "--rsh names no command"},
      {Launcher::kSlurm, 3, "", "slurm"},
  };
  EventLoop loop;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(launcher_name(c.settled)) + " " + std::to_string(c.agents));
    BootstrapConfig config;
    config.agents = c.agents;
    config.rsh = c.rsh;
    config.allocation_nodes = 3;
    std::string kind;
    try {
      auto b = make_bootstrap(c.settled, config, loop, Bootstrap::Spawn());
      kind = dynamic_cast<LocalBootstrap*>(b.get()) != nullptr  ? "local"
             : dynamic_cast<RshBootstrap*>(b.get()) != nullptr ? "rsh"
             : dynamic_cast<SlurmBootstrap*>(b.get()) != nullptr ? "slurm"
                                                                  : "?";
    } catch (const std::runtime_error& e) {
      kind = e.what();
    }
    EXPECT_EQ(kind, c.kind);
  }
}

// A remote shell: $1 the host, $2 the agent's command line for it.
constexpr char kShell[] = R"(read secret
trap 'echo "$1 terminated"; exit 7' TERM
echo "$1 got $secret for $2"
cat >/dev/null
echo "$1 input ended"
printf "$1 bye"
)";

TEST(RshBootstrap, SecretOnInputAndEachShellEndedItsOwnWay) {
  EventLoop loop;
  Told told;
  Children children(loop);
  Script shell(kShell);
  RshBootstrap rsh(loop, children.spawn(), "/bin/sh " + shell.path(), own_environment());
  children.reap_into(&rsh);
  // Each host is told the address this one uses towards it.
  AgentStart start{{"h0", "h1", "h2"},
                   "/opt/z/zavare_agent",
                   "0.0.0.0:4000",
                   "s3cret",
                   {"10.0.0.1:4000", "10.0.1.1:4000", "10.0.2.1:4000"}};
  rsh.start(start, told);
  ASSERT_EQ(rsh.running(), 3);
  ASSERT_TRUE(children.run_until([&] { return zt::lines_in(told.output).size() == 3; }))
      << told.output;
  for (size_t i = 0; i < start.hosts.size(); ++i) {
    const std::string& host = start.hosts[i];
    const std::string command = shell_command_line(
        {start.agent_path, "--connect", start.connect_each[i], "--host", host});
    EXPECT_NE(told.output.find(host + " got s3cret for " + command + "\n"), std::string::npos)
        << told.output;
  }
  EXPECT_FALSE(rsh.reaped(1, 0)) << "not one of its processes";

  // An agent that lost its link: its shell's input closes, its group is
  // told to end, and the others are left alone.
  rsh.cut_off(1);
  ASSERT_TRUE(children.run_until([&] { return rsh.running() == 2; }));
  EXPECT_EQ(told.events.back(), "shell 1: exited with status 7");
  // The job ends before h0's agent linked.
  rsh.stop_unlinked({0, 1});
  ASSERT_TRUE(children.run_until([&] { return rsh.running() == 1; }));
  EXPECT_EQ(told.events.back(), "shell 0: exited with status 7");
  // Every rank ended: the last one leaves when its input ends, and what it
  // said last comes before the news of its end.
  rsh.leave();
  ASSERT_TRUE(children.run_until([&] { return rsh.running() == 0; }));
  EXPECT_NE(told.output.find("h2 input ended\nh2 bye\n"), std::string::npos) << told.output;
  ASSERT_GE(told.events.size(), 2u);
  EXPECT_EQ(told.events[told.events.size() - 2], "output");
  EXPECT_EQ(told.events.back(), "shell 2: exited with status 0");
}

TEST(RshBootstrap, AShellThatCannotStartEndsTheStarting) {
  EventLoop loop;
  Told told;
  Children children(loop);
  Script shell(kShell);
  Bootstrap::Spawn spawn = children.spawn();
  RshBootstrap rsh(
      loop,
      [&](const std::vector<std::string>& argv, const std::vector<std::string>& env, int in_fd,
          int out_fd, int err_fd) {
        if (std::find(argv.begin(), argv.end(), "h1") != argv.end()) {
          errno = EAGAIN;
          return pid_t{-1};
        }
        return spawn(argv, env, in_fd, out_fd, err_fd);
      },
      "/bin/sh " + shell.path(), own_environment());
  children.reap_into(&rsh);
  rsh.start({{"h0", "h1", "h2"}, "zavare_agent", "10.0.0.1:4000", "s", {}}, told);
  EXPECT_EQ(told.events, (std::vector<std::string>{
                             "failed 1: zavare_run: cannot start the remote shell for h1: fork: " +
                             std::string(strerror(EAGAIN))}));
  EXPECT_EQ(children.asked.size(), 1u) << "h2 is not started once the job ends";
  EXPECT_EQ(rsh.running(), 1);
  rsh.kill_rest();
  ASSERT_TRUE(children.run_until([&] { return rsh.running() == 0; }));
  EXPECT_EQ(told.events.back(), "shell 0: was killed by signal 9 (Killed)");
}

// srun: says what srun says on clusters without CPU binding, then waits to
// be cancelled.
constexpr char kSrun[] = R"(trap 'echo "step cancelled"; printf "srun: done"; exit 0' TERM
echo "srun: cluster configuration lacks support for cpu binding"
echo "srun: up on $ZAVARE_AGENT_SECRET"
while :; do sleep 0.05; done
)";

TEST(SlurmBootstrap, OneStepForTheNodesCancelledOnlyWhileAnAgentIsUnlinked) {
  for (size_t allocation : {2, 3}) {
    SCOPED_TRACE("allocation of " + std::to_string(allocation) + " nodes");
    EventLoop loop;
    Told told;
    Children children(loop);
    Script srun(kSrun);
    SlurmBootstrap slurm(loop, children.spawn({"/bin/sh", srun.path()}), allocation,
                         {"PATH=/usr/bin:/bin", "ZAVARE_AGENT_SECRET=inherited"});
    children.reap_into(&slurm);
    slurm.start({{"n1", "n2"}, "zavare_agent", "10.0.0.1:4000", "s3", {}}, told);
    ASSERT_EQ(children.asked.size(), 1u);
    const std::vector<std::string>& argv = children.asked[0];
    EXPECT_EQ(std::count(argv.begin(), argv.end(), "--nodelist=n1,n2"), allocation == 2 ? 0 : 1)
        << "the whole allocation goes unnamed";
    EXPECT_EQ(slurm.running(), 1);
    ASSERT_TRUE(children.run_until([&] { return !told.output.empty(); }));
    EXPECT_EQ(told.output, "srun: up on s3\n") << "the notice is dropped";

    // Every agent linked: their links end them, not a cancelled step.
    slurm.stop_unlinked({});
    slurm.cut_off(0);
    slurm.leave();
    slurm.kill_rest();
    children.run_until([] { return false; }, 300);  // nothing happens for a while
    EXPECT_EQ(slurm.running(), 1);

    // An agent that never linked: srun cancels the step, and its last
    // words come before the news of its end.
    slurm.stop_unlinked({1});
    ASSERT_TRUE(children.run_until([&] { return slurm.running() == 0; }));
    EXPECT_EQ(told.output, "srun: up on s3\nstep cancelled\nsrun: done\n");
    EXPECT_EQ(told.events, (std::vector<std::string>{"output", "step: exited with status 0"}));
  }
}

TEST(SlurmBootstrap, FinishCancelsTheStepAndWaitsForIt) {
  EventLoop loop;
  Told told;
  Children children(loop);
  Script srun(kSrun);
  SlurmBootstrap slurm(loop, children.spawn({"/bin/sh", srun.path()}), 2, own_environment());
  children.reap_into(&slurm);
  slurm.start({{"n1"}, "zavare_agent", "10.0.0.1:4000", "s3", {}}, told);
  ASSERT_TRUE(children.run_until([&] { return !told.output.empty(); }));
  const int64_t begun = monotonic_ms();
  slurm.finish();
  EXPECT_EQ(slurm.running(), 0);
  EXPECT_LT(monotonic_ms() - begun, 5000);
  EXPECT_TRUE(told.has("step: exited with status 0"));
}

TEST(SlurmBootstrap, SrunThatCannotStartFailsEveryAgent) {
  EventLoop loop;
  Told told;
  SlurmBootstrap slurm(
      loop,
      [](const std::vector<std::string>&, const std::vector<std::string>&, int, int, int) {
        errno = ENOMEM;
        return pid_t{-1};
      },
      2, {});
  slurm.start({{"n1", "n2"}, "zavare_agent", "10.0.0.1:4000", "s3", {}}, told);
  EXPECT_EQ(told.events, (std::vector<std::string>{
                             "failed 0 1: zavare_run: cannot start srun for the agents: fork: " +
                             std::string(strerror(ENOMEM))}));
  EXPECT_EQ(slurm.running(), 0);
  slurm.finish();  // nothing to wait for
}

TEST(SettleHosts, SlurmNodesTakeScontrolsNamesAndKeepTheirSlots) {
  struct Case {
    const char* name;
    Launcher launcher;
    const char* scontrol;  // its script; empty: none
    std::vector<std::string> hosts;
    bool error;
  } cases[] = {
      {"renamed", Launcher::kSlurm, "printf 'node-a\\nnode-b\\n'", {"node-a", "node-b"}, false},
      {"count differs", Launcher::kSlurm, "printf 'a\\nb\\nc\\n'", {"n1", "n2"}, true},
      {"scontrol fails", Launcher::kSlurm, "exit 1", {"n1", "n2"}, false},
      {"no scontrol", Launcher::kSlurm, "", {"n1", "n2"}, false},
      {"host list as given", Launcher::kRsh, "printf 'node-a\\nnode-b\\n'", {"n1", "n2"}, false},
  };
  const char* path = getenv("PATH");
  const std::string saved = path != nullptr ? path : "";
  // Only the stand-in for scontrol is found, or none.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script scontrol(c.scontrol, "scontrol");
    if (c.scontrol[0] == '\0') std::filesystem::remove(scontrol.path());
    setenv("PATH", scontrol.dir().c_str(), 1);
    Options o;
    o.launcher = c.launcher;
    o.allocation.node_list = "n[1-2]";
    o.allocation.nodes = {{"n1", 2}, {"n2", 1}};
    o.hosts = o.allocation.nodes;
    const std::string error = settle_hosts(&o);
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(!error.empty(), c.error) << error;
    ASSERT_EQ(o.hosts.size(), 2u);
    EXPECT_EQ(o.hosts[0].host, c.hosts[0]);
    EXPECT_EQ(o.hosts[1].host, c.hosts[1]);
    EXPECT_EQ(o.hosts[0].slots, 2);
    EXPECT_EQ(o.hosts[1].slots, 1);
  }
}

}  // namespace
}  // namespace zr
