// Signals zavare_run passes on to every rank on every host (SIGUSR1 to a
// handler in each rank; SIGTSTP stops the ranks and then zavare_run, and
// SIGCONT resumes them all), and stops that outlast every time limit
// without being taken for silence, on this host and across namespace hosts.
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "job_dir.hpp"
#include "launcher_run.hpp"
#include "hosts_param.hpp"
#include "proc_stat.hpp"
#include "text_file.hpp"

namespace zt {
namespace {

constexpr int kJobMs = 120000;
constexpr int kPerHost = 2;

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// Shell words that leave the rank's pid in DIR/pid.R, whole.
std::string write_pid(const JobDir& dir) {
  return "echo $$ > " + dir.path() + "/tmp.$ZAVARE_RANK && mv " + dir.path() + "/tmp.$ZAVARE_RANK " +
         dir.path() + "/pid.$ZAVARE_RANK";
}

// Stopped, or waiting in vfork (state D) for a child stopped before its
// exec: a rank's shell starting `sleep` when the stop came.
bool stopped(pid_t pid) {
  const std::optional<ProcStat> s = read_proc_stat(pid);
  if (!s.has_value()) return false;
  if (s->state == 'T') return true;
  if (s->state != 'D') return false;
  for (const ProcStat& child : children_of(pid)) {
    if (child.state == 'T') return true;
  }
  return false;
}

std::string state_of(pid_t pid) {
  const std::optional<ProcStat> s = read_proc_stat(pid);
  return s.has_value() ? std::string(1, s->state) : std::string("gone");
}

class PassedSignals : public HostsParam {
 protected:
  int np() const { return GetParam() == 0 ? 3 : GetParam() * kPerHost; }

  std::vector<std::string> job(const std::vector<std::string>& rest) const {
    std::vector<std::string> args = {"-n", std::to_string(np())};
    const std::vector<std::string> spread = host_options(kPerHost);
    args.insert(args.end(), spread.begin(), spread.end());
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
  }

  // The pid each rank wrote to DIR/pid.R, once all have.
  std::vector<pid_t> rank_pids(LauncherRun& run, const JobDir& dir) const {
    std::vector<pid_t> pids;
    EXPECT_TRUE(run.wait_until([&] { return dir.count("pid", np()) == np(); }, kJobMs))
        << run.describe();
    for (int r = 0; r < np(); ++r) {
      const std::string text = read_text(dir.file("pid." + std::to_string(r)));
      pids.push_back(text.empty() ? 0 : static_cast<pid_t>(std::stol(text)));
    }
    return pids;
  }
};

TEST_P(PassedSignals, Sigusr1ReachesAHandlerInEveryRank) {
  JobDir dir;
  const std::string script = "trap 'echo rank $ZAVARE_RANK caught USR1; exit 0' USR1; " +
                             write_pid(dir) + "; while :; do sleep 0.1; done";
  LauncherRun run(job({"sh", "-c", script}));
  rank_pids(run, dir);
  ASSERT_FALSE(HasFailure());
  run.signal(SIGUSR1);
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
  std::vector<std::string> want;
  for (int r = 0; r < np(); ++r) want.push_back("rank " + std::to_string(r) + " caught USR1");
  EXPECT_EQ(sorted_lines(run.out()), sorted_lines(join(want))) << run.describe();
}

TEST_P(PassedSignals, SigtstpStopsEveryRankAndSigcontResumesThem) {
  JobDir dir;
  // The ranks wait for the go, which comes while they are stopped, then
  // work for a second.
  const std::string script = write_pid(dir) + "; while [ ! -e " + dir.file("go") +
                             " ]; do sleep 0.1; done; sleep 1; echo rank $ZAVARE_RANK done";
  LauncherRun run(job({"--rank-timeout", "5", "sh", "-c", script}));
  const std::vector<pid_t> pids = rank_pids(run, dir);
  ASSERT_FALSE(HasFailure());
  run.signal(SIGTSTP);
  const auto all_stopped = [&] {
    for (pid_t p : pids) {
      if (!stopped(p)) return false;
    }
    return stopped(run.pid());
  };
  // Which of them is not stopped, when one is not.
  const auto states = [&] {
    std::string out = "launcher " + std::to_string(run.pid()) + ": " + state_of(run.pid());
    for (size_t r = 0; r < pids.size(); ++r) {
      out += ", rank " + std::to_string(r) + " (" + std::to_string(pids[r]) + "): " + state_of(pids[r]);
    }
    return out + "\n";
  };
  EXPECT_TRUE(run.wait_until(all_stopped, 10000)) << states() << run.describe();
  dir.touch("go");
  // Longer than the ranks' work and twice the time limit: still stopped.
  run.pump(10000);
  EXPECT_TRUE(all_stopped()) << states() << run.describe();
  EXPECT_EQ(run.out(), "") << run.describe();
  run.signal(SIGCONT);
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
  EXPECT_EQ(run.err(), "");
  std::vector<std::string> want;
  for (int r = 0; r < np(); ++r) want.push_back("rank " + std::to_string(r) + " done");
  EXPECT_EQ(sorted_lines(run.out()), sorted_lines(join(want))) << run.describe();
}

// Ranks of the client protocol heartbeat, and the launcher and agents
// watch them and each other: a stop of twice the time limit is no silence.
TEST_P(PassedSignals, AClientJobStoppedForTwiceItsLimitCompletes) {
  LauncherRun run(job({"--rank-timeout", "5", "--linger", "3", bin("process/zavare_test")}));
  run.pump(1500);
  run.signal(SIGTSTP);
  EXPECT_TRUE(run.wait_until([&] { return stopped(run.pid()); }, 10000)) << run.describe();
  run.pump(10000);
  run.signal(SIGCONT);
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
  // The ranks speak on standard error; the launcher has nothing to say.
  EXPECT_EQ(run.err().find("zavare_run:"), std::string::npos) << run.describe();
}

INSTANTIATE_TEST_SUITE_P(Hosts, PassedSignals, ::testing::Values(0, 2), hosts_param_name);

}  // namespace
}  // namespace zt
