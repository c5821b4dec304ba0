// pmgr_client_init as a process sees it: every case runs the probe program
// with an environment holding exactly the given variables and checks its
// exit status, standard error and standard output.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Outcome {
  int exit_status = -1;  // -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// Runs the probe with exactly env as its environment. Gives up, killing the
// probe, after 30 s; the probe never waits on anything.
Outcome run_probe(const std::vector<std::string>& env) {
  Outcome result;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << strerror(errno);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

  std::vector<std::string> storage = env;
  std::vector<char*> envp;
  for (std::string& s : storage) envp.push_back(s.data());
  envp.push_back(nullptr);
  char probe[] = ENV_PROBE_PATH;
  char* argv[] = {probe, nullptr};

  pid_t pid;
  int rc = posix_spawn(&pid, probe, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn: " << strerror(rc);
    close(out[0]);
    close(err[0]);
    return result;
  }

  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_ends = 2;
  while (open_ends > 0) {
    int ready = poll(fds, 2, 30000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      ADD_FAILURE() << "probe did not finish";
      kill(pid, SIGKILL);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[512];
      ssize_t k = read(fds[i].fd, buf, sizeof buf);
      if (k > 0) {
        sinks[i]->append(buf, static_cast<size_t>(k));
      } else if (k == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_ends;
      }
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  return result;
}

using Var = std::pair<const char*, const char*>;  // value nullptr: unset

const std::vector<Var> kValidEnv = {
    {"ZAVARE_HOST", "localhost"}, {"ZAVARE_PORT", "5000"}, {"ZAVARE_NPROCS", "4"},
    {"ZAVARE_RANK", "1"},         {"ZAVARE_ID", "77"},     {"SMP_ID", "0"},
    {"SMP_PROCESS", "2"},
};

enum class Base { kValid, kEmpty };

std::vector<std::string> build_env(Base base, const std::vector<Var>& changes) {
  std::vector<Var> vars;
  if (base == Base::kValid) vars = kValidEnv;
  for (const Var& change : changes) {
    bool replaced = false;
    for (Var& v : vars) {
      if (std::string(v.first) == change.first) {
        v.second = change.second;
        replaced = true;
      }
    }
    if (!replaced) vars.push_back(change);
  }
  std::vector<std::string> env;
  for (const Var& v : vars) {
    if (v.second != nullptr) env.push_back(std::string(v.first) + "=" + v.second);
  }
  return env;
}

std::string accepted(int nprocs, int rank, int id, int smp_id, int smp_process,
                     int timeout) {
  return "nprocs=" + std::to_string(nprocs) + " rank=" + std::to_string(rank) +
         " id=" + std::to_string(id) + " smp_id=" + std::to_string(smp_id) +
         " smp_process=" + std::to_string(smp_process) +
         " timeout=" + std::to_string(timeout) + "\n";
}

struct EnvCase {
  const char* name;
  Base base;
  std::vector<Var> changes;
  int exit_status;
  std::string err;
  std::string out;  // the probe's line; it arrives only if stdout is unbuffered
};

void PrintTo(const EnvCase& c, std::ostream* os) { *os << c.name; }

// The rows for a missing variable set every later one to an invalid value:
// the message must still name the missing one, which pins the order.
const std::vector<EnvCase> kCases = {
    // Missing variables, in checking order.
    {"no_variables", Base::kEmpty, {}, 1, "Can't read ZAVARE_HOST\n", ""},
    {"host_missing", Base::kValid,
     {{"ZAVARE_HOST", nullptr}, {"ZAVARE_PORT", "0"}, {"ZAVARE_NPROCS", "0"},
      {"ZAVARE_RANK", "-1"}, {"ZAVARE_ID", "0"}, {"SMP_ID", "-1"}},
     1, "Can't read ZAVARE_HOST\n", ""},
    {"port_missing", Base::kValid,
     {{"ZAVARE_PORT", nullptr}, {"ZAVARE_NPROCS", "0"}, {"ZAVARE_RANK", "-1"},
      {"ZAVARE_ID", "0"}, {"SMP_ID", "-1"}},
     1, "Can't read ZAVARE_PORT\n", ""},
    {"nprocs_missing", Base::kValid,
     {{"ZAVARE_NPROCS", nullptr}, {"ZAVARE_RANK", "-1"}, {"ZAVARE_ID", "0"},
      {"SMP_ID", "-1"}},
     1, "Can't read ZAVARE_NPROCS\n", ""},
    {"rank_missing", Base::kValid,
     {{"ZAVARE_RANK", nullptr}, {"ZAVARE_ID", "0"}, {"SMP_ID", "-1"}},
     1, "Can't read ZAVARE_RANK\n", ""},
    {"id_missing", Base::kValid, {{"ZAVARE_ID", nullptr}, {"SMP_ID", "-1"}},
     1, "Can't read ZAVARE_ID\n", ""},
    {"smp_id_missing", Base::kValid, {{"SMP_ID", nullptr}, {"SMP_PROCESS", "-1"}},
     1, "Can't read SMP_ID\n", ""},
    {"smp_process_missing_before_pair_check", Base::kValid,
     {{"SMP_ID", "-1"}, {"SMP_PROCESS", nullptr}},
     1, "Can't read SMP_PROCESS\n", ""},

    // Invalid values: the message echoes the variable's text as found.
    {"port_zero", Base::kValid, {{"ZAVARE_PORT", "0"}, {"ZAVARE_NPROCS", "0"}},
     1, "Invalid ZAVARE port 0\n", ""},
    {"port_negative", Base::kValid, {{"ZAVARE_PORT", "-5"}},
     1, "Invalid ZAVARE port -5\n", ""},
    {"port_no_digits", Base::kValid, {{"ZAVARE_PORT", "http"}},
     1, "Invalid ZAVARE port http\n", ""},
    {"port_empty", Base::kValid, {{"ZAVARE_PORT", ""}},
     1, "Invalid ZAVARE port \n", ""},
    {"port_raw_text", Base::kValid, {{"ZAVARE_PORT", "  -5px"}},
     1, "Invalid ZAVARE port   -5px\n", ""},
    {"nprocs_zero", Base::kValid, {{"ZAVARE_NPROCS", "0"}, {"ZAVARE_RANK", "-1"}},
     1, "Invalid ZAVARE nprocs 0\n", ""},
    {"nprocs_negative_raw_text", Base::kValid, {{"ZAVARE_NPROCS", " -3 "}},
     1, "Invalid ZAVARE nprocs  -3 \n", ""},
    {"nprocs_no_digits", Base::kValid, {{"ZAVARE_NPROCS", "four"}},
     1, "Invalid ZAVARE nprocs four\n", ""},
    {"rank_equal_to_nprocs", Base::kValid, {{"ZAVARE_RANK", "4"}, {"ZAVARE_ID", "0"}},
     1, "Invalid ZAVARE rank 4\n", ""},
    {"rank_negative", Base::kValid, {{"ZAVARE_RANK", "-1"}},
     1, "Invalid ZAVARE rank -1\n", ""},
    {"rank_raw_text", Base::kValid, {{"ZAVARE_RANK", " 9th"}},
     1, "Invalid ZAVARE rank  9th\n", ""},
    {"id_zero", Base::kValid, {{"ZAVARE_ID", "0"}, {"SMP_ID", "-1"}},
     1, "Invalid application ID 0\n", ""},
    {"id_no_digits", Base::kValid, {{"ZAVARE_ID", "none"}},
     1, "Invalid application ID none\n", ""},
    {"id_raw_text", Base::kValid, {{"ZAVARE_ID", " +0x1"}},
     1, "Invalid application ID  +0x1\n", ""},

    // The SMP pair: 0 <= id < nprocs and id <= processes; numbers, not text.
    {"smp_id_negative", Base::kValid, {{"SMP_ID", "-1"}, {"SMP_PROCESS", "2"}},
     1, "Invalid smp id -1 or num smp processes 2\n", ""},
    {"smp_id_equal_to_nprocs", Base::kValid, {{"SMP_ID", "4"}, {"SMP_PROCESS", "9"}},
     1, "Invalid smp id 4 or num smp processes 9\n", ""},
    {"smp_id_above_smp_process", Base::kValid, {{"SMP_ID", "3"}, {"SMP_PROCESS", "2"}},
     1, "Invalid smp id 3 or num smp processes 2\n", ""},
    {"smp_pair_prints_numbers_read", Base::kValid,
     {{"SMP_ID", " 3rd"}, {"SMP_PROCESS", "two"}},
     1, "Invalid smp id 3 or num smp processes 0\n", ""},
    {"smp_id_equal_to_smp_process", Base::kValid, {{"SMP_ID", "2"}, {"SMP_PROCESS", "2"}},
     0, "", accepted(4, 1, 77, 2, 2, 3)},
    {"smp_id_last_rank", Base::kValid, {{"SMP_ID", "3"}, {"SMP_PROCESS", "3"}},
     0, "", accepted(4, 1, 77, 3, 3, 3)},
    {"smp_id_no_digits", Base::kValid, {{"SMP_ID", "x"}, {"SMP_PROCESS", "0"}},
     0, "", accepted(4, 1, 77, 0, 0, 3)},

    // Accepted values, read the way atoi reads them.
    {"all_valid", Base::kValid, {}, 0, "", accepted(4, 1, 77, 0, 2, 3)},
    {"atoi_quirks_accepted", Base::kValid,
     {{"ZAVARE_PORT", " 5000abc"}, {"ZAVARE_NPROCS", "\t4 procs"},
      {"ZAVARE_RANK", "abc"}, {"ZAVARE_ID", "+12x"}},
     0, "", accepted(4, 0, 12, 0, 2, 3)},
    {"port_beyond_16_bits", Base::kValid, {{"ZAVARE_PORT", "70000"}},
     0, "", accepted(4, 1, 77, 0, 2, 3)},
    {"host_empty", Base::kValid, {{"ZAVARE_HOST", ""}},
     0, "", accepted(4, 1, 77, 0, 2, 3)},
    {"rank_last", Base::kValid, {{"ZAVARE_RANK", "3"}},
     0, "", accepted(4, 3, 77, 0, 2, 3)},
    {"id_negative", Base::kValid, {{"ZAVARE_ID", "-7"}},
     0, "", accepted(4, 1, -7, 0, 2, 3)},

    // The time limit: absent keeps 3 s, 0 or less means none.
    {"timeout_zero", Base::kValid, {{"ZAVARE_TIMEOUT", "0"}},
     0, "", accepted(4, 1, 77, 0, 2, 0)},
    {"timeout_negative", Base::kValid, {{"ZAVARE_TIMEOUT", "-3"}},
     0, "", accepted(4, 1, 77, 0, 2, 0)},
    {"timeout_no_digits", Base::kValid, {{"ZAVARE_TIMEOUT", "never"}},
     0, "", accepted(4, 1, 77, 0, 2, 0)},
    {"timeout_empty", Base::kValid, {{"ZAVARE_TIMEOUT", ""}},
     0, "", accepted(4, 1, 77, 0, 2, 0)},
    {"timeout_positive", Base::kValid, {{"ZAVARE_TIMEOUT", "10"}},
     0, "", accepted(4, 1, 77, 0, 2, 10)},
    {"timeout_trailing_letters", Base::kValid, {{"ZAVARE_TIMEOUT", " 7s"}},
     0, "", accepted(4, 1, 77, 0, 2, 7)},
};

class LaunchEnv : public ::testing::TestWithParam<EnvCase> {};

TEST_P(LaunchEnv, ExitStatusAndOutput) {
  const EnvCase& c = GetParam();
  Outcome o = run_probe(build_env(c.base, c.changes));
  EXPECT_EQ(o.exit_status, c.exit_status);
  EXPECT_EQ(o.err, c.err);
  EXPECT_EQ(o.out, c.out);
}

INSTANTIATE_TEST_SUITE_P(Cases, LaunchEnv, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<EnvCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
