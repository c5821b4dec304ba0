// The PMI-1 service against clients it did not grow up with: MPICH's own
// library inside real MPI programs, and the bench's hand-written client.
// Each rank gets one end of a socketpair in PMI_FD, as the launcher will
// give it; this test is the event loop around the single-host service.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "job_dir.hpp"
#include "mpi_programs.hpp"
#include "pmi1_process_mapping.hpp"
#include "pmi1_single_host.hpp"
#include "text_file.hpp"

extern char** environ;

namespace zr {
namespace {

const std::string kBin = ZAVARE_BIN_DIR;

struct Rank {
  pid_t pid = -1;
  int fd = -1;  // our end of its PMI socketpair, -1 once closed
  int status = -1;
  bool reaped = false;
};

struct JobResult {
  std::vector<std::string> events;  // everything but replies
  std::vector<std::string> exits;   // "exit N" / "signal N" per rank
  std::vector<std::string> lines;   // every rank's output lines, sorted
  bool timed_out = false;
};

struct Sink : Pmi1RankSink {
  std::vector<Rank>* ranks = nullptr;
  std::vector<std::string> events;
  bool ending = false;  // the job must end: stop every rank

  void send(int32_t rank, std::string_view line) override {
    const int fd = (*ranks)[static_cast<size_t>(rank)].fd;
    size_t done = 0;
    while (fd >= 0 && done < line.size()) {
      const ssize_t k = write(fd, line.data() + done, line.size() - done);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) break;  // the rank is gone; its end of stream follows
      done += static_cast<size_t>(k);
    }
  }
  void rank_finalized(int32_t rank) override { events.push_back("finalized " + std::to_string(rank)); }
  void rank_left_early(int32_t rank, const std::string& last) override {
    events.push_back("left " + std::to_string(rank) + ": " + last);
    ending = true;
  }
  void rank_failed(int32_t rank, const std::string& reason) override {
    events.push_back("failed " + std::to_string(rank) + ": " + reason);
    ending = true;
  }
  void job_aborted(int32_t rank, int32_t code, const std::string&) override {
    events.push_back("aborted " + std::to_string(rank) + " code " + std::to_string(code));
    ending = true;
  }
};

// Runs nprocs copies of argv, served until every rank has ended, or the
// service says the job must end (then the rest are killed), or timeout_ms.
JobResult run_job(const std::vector<std::string>& argv, int32_t nprocs, int timeout_ms = 60000) {
  zt::JobDir dir;
  std::vector<Rank> ranks(static_cast<size_t>(nprocs));
  Sink sink;
  sink.ranks = &ranks;
  Pmi1HostConfig config;
  config.nprocs = nprocs;
  config.kvsname = "pmi1_clients_test";
  config.preset = {{kPmi1ProcessMappingKey,
                    pmi1_process_mapping(std::vector<int32_t>(static_cast<size_t>(nprocs), 0))}};
  Pmi1SingleHost service(config, sink);

  std::vector<std::string> base_env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (strncmp(*e, "PMI_", 4) != 0) base_env.emplace_back(*e);
  }
  for (const std::string& e : zt::one_host_mpi_env()) base_env.push_back(e);
  for (int32_t r = 0; r < nprocs; ++r) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      ADD_FAILURE() << "socketpair: " << strerror(errno);
      return {};
    }
    std::vector<std::string> env = base_env;
    env.push_back("PMI_FD=" + std::to_string(sv[1]));
    env.push_back("PMI_RANK=" + std::to_string(r));
    env.push_back("PMI_SIZE=" + std::to_string(nprocs));
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    const std::string out = dir.file(std::to_string(r));
    const pid_t pid = fork();
    if (pid == 0) {
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (o < 0 || dup2(o, 1) < 0 || dup2(o, 2) < 0) _exit(126);
      // The rank's end alone crosses exec.
      if (fcntl(sv[1], F_SETFD, 0) != 0) _exit(126);
      execve(cargv[0], cargv.data(), cenv.data());
      _exit(127);
    }
    close(sv[1]);
    ranks[static_cast<size_t>(r)].pid = pid;
    ranks[static_cast<size_t>(r)].fd = sv[0];
  }

  JobResult result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool killed = false;
  for (;;) {
    if ((sink.ending || std::chrono::steady_clock::now() > deadline) && !killed) {
      result.timed_out = !sink.ending;
      for (Rank& k : ranks) {
        if (!k.reaped) kill(k.pid, SIGKILL);
      }
      killed = true;
    }
    bool all_done = true;
    for (Rank& k : ranks) {
      if (!k.reaped && waitpid(k.pid, &k.status, WNOHANG) == k.pid) k.reaped = true;
      all_done = all_done && k.reaped && k.fd < 0;
    }
    if (all_done) break;
    std::vector<pollfd> fds;
    std::vector<int32_t> who;
    for (int32_t r = 0; r < nprocs; ++r) {
      if (ranks[static_cast<size_t>(r)].fd >= 0) {
        fds.push_back({ranks[static_cast<size_t>(r)].fd, POLLIN, 0});
        who.push_back(r);
      }
    }
    if (poll(fds.data(), fds.size(), 20) < 0 && errno != EINTR) {
      ADD_FAILURE() << "poll: " << strerror(errno);
      break;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Rank& k = ranks[static_cast<size_t>(who[i])];
      char buf[4096];
      const ssize_t n = read(k.fd, buf, sizeof buf);
      if (n > 0) {
        service.on_data(who[i], buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(k.fd);
        k.fd = -1;
        service.on_close(who[i]);
      }
    }
  }
  result.events = sink.events;
  std::string output;
  for (int32_t r = 0; r < nprocs; ++r) {
    const Rank& k = ranks[static_cast<size_t>(r)];
    result.exits.push_back(WIFEXITED(k.status) ? "exit " + std::to_string(WEXITSTATUS(k.status))
                                               : "signal " + std::to_string(WTERMSIG(k.status)));
    output += zt::read_text(dir.file(std::to_string(r)));
  }
  result.lines = zt::sorted_lines(output);
  return result;
}

TEST(Pmi1Clients, ServesTheBenchClient) {
  for (int32_t n : {1, 4, 16}) {
    const JobResult j = run_job({kBin + "/tests/pmi1_client_rank"}, n);
    EXPECT_FALSE(j.timed_out) << n;
    EXPECT_EQ(j.exits, std::vector<std::string>(static_cast<size_t>(n), "exit 0")) << n;
    EXPECT_EQ(j.lines, std::vector<std::string>{}) << n;
    std::vector<std::string> finalized = j.events;
    std::sort(finalized.begin(), finalized.end());
    EXPECT_EQ(finalized, zt::every_rank(n, "finalized ")) << n;
  }
}

class Pmi1Mpich : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(zt::mpi_programs_built());
  }
  static std::string program(const std::string& name) { return zt::mpi_program(name); }
};

TEST_F(Pmi1Mpich, ProgramsRunToTheirEnd) {
  struct Case {
    std::string name;
    int32_t n;
    std::vector<std::string> lines;
  } cases[] = {
      {"hello", 1, {"hello from rank 0 of 1"}},
      {"hello", 4, zt::every_rank(4, "hello from rank ", " of 4")},
      {"ring", 1, {"ring of 1: token 0"}},
      {"ring", 4, {"ring of 4: token 6"}},
      {"allreduce", 4, zt::every_rank(4, "rank ", ": sum 6")},
      {"allreduce", 16, zt::every_rank(16, "rank ", ": sum 120")},
  };
  for (const Case& c : cases) {
    const JobResult j = run_job({program(c.name)}, c.n);
    EXPECT_FALSE(j.timed_out) << c.name << " " << c.n;
    EXPECT_EQ(j.exits, std::vector<std::string>(static_cast<size_t>(c.n), "exit 0"))
        << c.name << " " << c.n;
    EXPECT_EQ(j.lines, c.lines) << c.name << " " << c.n;
    std::vector<std::string> events = j.events;
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events, zt::every_rank(c.n, "finalized ")) << c.name << " " << c.n;
  }
}

TEST_F(Pmi1Mpich, AbortEndsTheJobWithItsCode) {
  const JobResult j = run_job({program("abort"), "1", "5"}, 4);
  EXPECT_FALSE(j.timed_out);
  EXPECT_EQ(j.events, std::vector<std::string>{"aborted 1 code 5"});
}

TEST_F(Pmi1Mpich, ARankLeavingBeforeFinalizeIsReported) {
  const JobResult j = run_job({program("early_exit"), "2", "3"}, 3);
  EXPECT_FALSE(j.timed_out);
  // The first word; the others' streams end too once they are stopped.
  ASSERT_FALSE(j.events.empty());
  EXPECT_EQ(j.events[0].rfind("left 2: cmd=", 0), 0u) << j.events[0];
  EXPECT_EQ(j.exits[2], "exit 3");
}

}  // namespace
}  // namespace zr
