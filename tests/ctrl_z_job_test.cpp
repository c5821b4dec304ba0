// Ctrl-Z typed at a real terminal, on a pseudo-terminal the test makes:
// zavare_run stops with its ranks, and the shell's fg resumes them, only in
// a job of a shell with job control. As salloc's command (built with
// ZAVARE_SALLOC_CTRL_Z, against the Slurm test cluster), or as a session
// leader no shell watches, it ignores Ctrl-Z and Ctrl-C still ends the job:
// the terminal is never left to a stopped job.
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proc_stat.hpp"
#include "subprocess.hpp"
#include "terminal_session.hpp"
#ifdef ZAVARE_SALLOC_CTRL_Z
#include "slurm_cluster.hpp"
#endif

namespace zt {
namespace {

constexpr int kWaitMs = 60000;
constexpr int kNp = 2;
const char kCtrlZ[] = "\x1a";
const char kCtrlC[] = "\x03";
const char kPrompt[] = "zt$ ";
const char kInterrupted[] = "zavare_run: received SIGINT, ending the job";

// Each rank says its pid, then sleeps (the shell execs sleep: the same pid).
const std::vector<std::string> kRankWords = {"sh", "-c", "echo \"rank $ZAVARE_RANK pid $$ up\"; exec sleep 300"};

std::string shell_words(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += "'" + w + "'";  // none of them holds a quote
  }
  return out;
}

// An interactive shell with job control, no start-up files and no line
// editing: what it prints is what a test can read.
const std::vector<std::string> kShell = {"bash", "--norc", "--noprofile", "--noediting", "-i"};

char state_of(pid_t pid) {
  const std::optional<ProcStat> s = read_proc_stat(pid);
  return s.has_value() ? s->state : 'X';
}

std::string states(pid_t launcher, const std::vector<pid_t>& ranks) {
  std::string out = "launcher " + std::to_string(launcher) + ": " + state_of(launcher);
  for (size_t r = 0; r < ranks.size(); ++r) {
    out += ", rank " + std::to_string(r) + " (" + std::to_string(ranks[r]) + "): " + state_of(ranks[r]);
  }
  return out + "\n";
}

// Where zavare_run runs, and what Ctrl-Z is to do there.
struct Where {
  const char* name;
  // Run by a job-control shell on the terminal (typed at its prompt), or
  // as the terminal's session (with -v, so that it says when it has
  // ignored the Ctrl-Z).
  // Under salloc (ZAVARE_SALLOC_CTRL_Z) the session is salloc's, which
  // runs one of those.
  bool in_shell;
  // The -v line that says the Ctrl-Z was ignored; "" where it stops.
  const char* ignored;
};

void PrintTo(const Where& w, std::ostream* os) { *os << w.name; }

std::string where_name(const ::testing::TestParamInfo<Where>& info) { return info.param.name; }

class CtrlZ : public ::testing::TestWithParam<Where> {
 protected:
  void SetUp() override {
#ifdef ZAVARE_SALLOC_CTRL_Z
    ASSERT_TRUE(find_slurm_cluster(&cluster_));
    name_ = "zavare-ctrl-z-" + std::to_string(getpid()) + "-" + std::to_string(runs_++);
#endif
  }
  void TearDown() override {
    session_.reset();
#ifdef ZAVARE_SALLOC_CTRL_Z
    slurm_client(cluster_, {"scancel", "--name=" + name_});
#endif
  }

  // The session's words: salloc's first when under it, then the shell or
  // zavare_run itself.
  std::vector<std::string> session_words(const std::vector<std::string>& launcher) const {
    std::vector<std::string> words;
#ifdef ZAVARE_SALLOC_CTRL_Z
    words = {cluster_.exec, "salloc", "-N1", "-n" + std::to_string(kNp), "--immediate=30",
             "--job-name=" + name_};
#endif
    const std::vector<std::string>& rest = GetParam().in_shell ? kShell : launcher;
    words.insert(words.end(), rest.begin(), rest.end());
    return words;
  }

  // zavare_run's pid, once it runs below the session.
  pid_t find_launcher() {
    pid_t pid = 0;
    session_->wait_until(
        [&] {
          const std::vector<pid_t> found = descendants_running(session_->pid(), bin("launcher/zavare_run"));
          pid = found.empty() ? 0 : found.front();
          // Or the session itself.
          char real[PATH_MAX];
          if (pid == 0 && realpath(bin("launcher/zavare_run").c_str(), real) != nullptr &&
              executable(session_->pid()) == real) {
            pid = session_->pid();
          }
          return pid != 0;
        },
        kWaitMs);
    return pid;
  }

  // Every rank's pid, from its line.
  std::vector<pid_t> rank_pids() {
    std::vector<pid_t> pids(kNp, 0);
    const std::regex said("rank ([0-9]+) pid ([0-9]+) up");
    const auto all_said = [&] {
      const std::string& out = session_->output();
      for (auto it = std::sregex_iterator(out.begin(), out.end(), said); it != std::sregex_iterator(); ++it) {
        const int rank = std::stoi((*it)[1]);
        if (rank >= 0 && rank < kNp) pids[static_cast<size_t>(rank)] = std::stoi((*it)[2]);
      }
      for (pid_t p : pids) {
        if (p == 0) return false;
      }
      return true;
    };
    EXPECT_TRUE(session_->wait_until(all_said, kWaitMs)) << session_->describe();
    return pids;
  }

#ifdef ZAVARE_SALLOC_CTRL_Z
  SlurmCluster cluster_;
  std::string name_;
  static inline int runs_ = 0;
#endif
  std::unique_ptr<TerminalSession> session_;
};

TEST_P(CtrlZ, StopsOnlyInAShellsJobAndNeverLeavesTheTerminalStuck) {
  const Where& where = GetParam();
  std::vector<std::string> launcher = {bin("launcher/zavare_run"), "-n", std::to_string(kNp)};
  if (!where.in_shell) launcher.push_back("-v");
  launcher.insert(launcher.end(), kRankWords.begin(), kRankWords.end());
  session_ = std::make_unique<TerminalSession>(session_words(launcher),
                                               std::vector<std::string>{"PS1=" + std::string(kPrompt)});
  TerminalSession& s = *session_;
  if (where.in_shell) {
    ASSERT_TRUE(s.wait_output(kPrompt, kWaitMs)) << s.describe();
    s.type(shell_words(launcher) + "\n");
  }
  const pid_t launcher_pid = find_launcher();
  ASSERT_NE(launcher_pid, 0) << s.describe();
  const std::vector<pid_t> ranks = rank_pids();
  ASSERT_FALSE(HasFailure());
  const std::vector<ProcId> started = s.descendants();
  const pid_t own_group = getpgid(launcher_pid);
  EXPECT_EQ(s.foreground_group(), own_group) << s.describe();

  s.type(kCtrlZ);
  if (where.ignored[0] == '\0') {
    // The ranks stop, then zavare_run, and the shell has the terminal back.
    const pid_t shell_group = getpgid(read_proc_stat(launcher_pid)->ppid);
    const auto all_stopped = [&] {
      for (pid_t p : ranks) {
        if (state_of(p) != 'T') return false;
      }
      return state_of(launcher_pid) == 'T' && s.foreground_group() == shell_group;
    };
    ASSERT_TRUE(s.wait_until(all_stopped, kWaitMs)) << states(launcher_pid, ranks) << s.describe();
    ASSERT_TRUE(s.wait_output("Stopped", kWaitMs)) << s.describe();
    ASSERT_TRUE(s.wait_output(kPrompt, kWaitMs)) << s.describe();
    s.type("fg\n");
    const auto all_running = [&] {
      for (pid_t p : ranks) {
        if (state_of(p) == 'T') return false;
      }
      return state_of(launcher_pid) != 'T' && s.foreground_group() == own_group;
    };
    ASSERT_TRUE(s.wait_until(all_running, kWaitMs)) << states(launcher_pid, ranks) << s.describe();
  } else {
    // Nothing stops; zavare_run says why under -v.
    ASSERT_TRUE(s.wait_output(where.ignored, kWaitMs)) << s.describe();
    for (pid_t p : ranks) EXPECT_NE(state_of(p), 'T') << states(launcher_pid, ranks);
    EXPECT_NE(state_of(launcher_pid), 'T') << states(launcher_pid, ranks);
    EXPECT_EQ(s.foreground_group(), own_group) << s.describe();
  }

  s.type(kCtrlC);
  ASSERT_TRUE(s.wait_output(kInterrupted, kWaitMs)) << s.describe();
  if (where.in_shell) {
    ASSERT_TRUE(s.wait_output(kPrompt, kWaitMs)) << s.describe();
    s.type("echo \"status $?\"; exit\n");
    ASSERT_TRUE(s.wait_output("status 130", kWaitMs)) << s.describe();
  }
  ASSERT_TRUE(s.wait_exit(kWaitMs)) << s.describe();
  // The shell's exit, or zavare_run's (which salloc passes on).
  EXPECT_EQ(s.exit_code(), where.in_shell ? 0 : 130) << s.describe();
  // Nothing is left, stopped or not.
  const std::vector<ProcId> left = wait_gone(started, kWaitMs);
  EXPECT_TRUE(left.empty()) << describe(left);
  for (pid_t p : ranks) EXPECT_EQ(state_of(p), 'X') << states(launcher_pid, ranks);
#ifdef ZAVARE_SALLOC_CTRL_Z
  // Nothing of this allocation on any node, whatever other jobs the shared
  // cluster runs beside it.
  const std::vector<ProcStat> in_allocation = wait_none_left(
      [&] { return processes_with_environment("SLURM_JOB_NAME=" + name_); }, kWaitMs, 100);
  EXPECT_TRUE(in_allocation.empty()) << describe(in_allocation);
#endif
}

#ifdef ZAVARE_SALLOC_CTRL_Z
// salloc starts its command with SIGTSTP ignored; a shell it starts sets it
// back for its own jobs.
INSTANTIATE_TEST_SUITE_P(
    Salloc, CtrlZ,
    ::testing::Values(
        Where{"SallocsCommand", false,
              "SIGTSTP ignored: it was ignored when zavare_run started (as salloc starts its command)"},
        Where{"AShellInsideTheAllocation", true, ""}),
    where_name);
#else
INSTANTIATE_TEST_SUITE_P(
    OneHost, CtrlZ,
    ::testing::Values(Where{"AShellsJob", true, ""},
                      Where{"TheTerminalsSessionLeader", false,
                            "Ctrl-Z ignored: no shell's job control could resume zavare_run (its "
                            "process group is orphaned)"}),
    where_name);
#endif

}  // namespace
}  // namespace zt
