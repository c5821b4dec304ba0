// Jobs at some scale across hosts made of network namespaces, one agent
// per host: one remote shell and one launcher connection per host while the
// ranks linger, and an outsider on a host refused. After every job no
// process of it may be left on any host. The scenarios every fabric shares
// run at these spreads in job_across_hosts_test.cpp.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "job_dir.hpp"
#include "launcher_run.hpp"
#include "netns_hosts.hpp"

namespace zt {
namespace {

constexpr int kJobMs = 120000;

struct Spread {
  int hosts;
  int per_host;
  int np() const { return hosts * per_host; }
};

void PrintTo(const Spread& s, std::ostream* os) { *os << s.hosts << " hosts x " << s.per_host; }

// Sockets the process holds: its listeners and its connections.
int sockets_of(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  int n = 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    char target[256];
    const ssize_t len = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (len > 0 && std::string(target, static_cast<size_t>(len)).rfind("socket:", 0) == 0) ++n;
  }
  closedir(d);
  return n;
}

class AgentsAcrossHosts : public ::testing::TestWithParam<Spread> {
 protected:
  void SetUp() override {
    hosts_ = std::make_unique<NetnsHosts>(GetParam().hosts);
    ASSERT_TRUE(hosts_->ok()) << hosts_->error();
  }

  // --hosts, --bind and --rsh for the namespaces, logging the remote shells.
  std::vector<std::string> job(const JobDir& dir, std::vector<std::string> program) const {
    std::vector<std::string> args = {"-n", std::to_string(GetParam().np()), "--hosts",
                                     hosts_->hosts(GetParam().per_host), "--bind",
                                     hosts_->launcher_address(), "--rsh",
                                     hosts_->rsh("--log " + dir.file("rsh.log"))};
    args.insert(args.end(), program.begin(), program.end());
    return args;
  }

  void expect_one_shell_per_host(const JobDir& dir) const {
    std::vector<std::string> want;
    for (int k = 0; k < hosts_->size(); ++k) want.push_back(hosts_->address(k));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(sorted_lines(read_text(dir.file("rsh.log"))), want);
  }

  std::unique_ptr<NetnsHosts> hosts_;
};

TEST_P(AgentsAcrossHosts, DriverLingersWithOneConnectionPerHost) {
  JobDir dir;
  LauncherRun run(job(dir, {"--linger", "2", bin("process/zavare_test")}));
  // While the ranks linger: one remote shell and one link per host, besides
  // the launcher's two listeners (ranks of its own host, agents).
  ASSERT_TRUE(run.wait_until([&] { return count_remote_shells(run.pid()) == hosts_->size(); }, kJobMs))
      << run.describe();
  ASSERT_TRUE(run.wait_until([&] { return sockets_of(run.pid()) == hosts_->size() + 2; }, kJobMs))
      << sockets_of(run.pid()) << " sockets\n" << run.describe();
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
  expect_one_shell_per_host(dir);
  EXPECT_TRUE(hosts_->all_empty_after(5000));
}

// A process on a host that claims a rank there, with every variable right,
// is still not that rank: its agent checks the process tree.
TEST_P(AgentsAcrossHosts, AnOutsiderOnAHostIsRefusedWhileTheJobGoesOn) {
  JobDir dir;
  const int np = GetParam().np();
  // The ranks wait before their hello, so the outsider's claim is for a
  // rank not connected yet.
  LauncherRun run(job(dir, {rank_program(), dir.path(), "gate"}));
  ASSERT_TRUE(run.wait_until([&] { return dir.count("rank", np) == np; }, kJobMs)) << run.describe();
  const int rank = GetParam().per_host;  // the first rank of the second host
  Record rec = dir.record("rank." + std::to_string(rank));
  JobDir outside;
  SpawnSpec spec;
  spec.argv = hosts_->enter(1);
  spec.argv.push_back("env");
  for (const char* name : {"ZAVARE_HOST", "ZAVARE_PORT", "ZAVARE_NPROCS", "ZAVARE_RANK", "ZAVARE_ID",
                           "SMP_ID", "SMP_PROCESS", "ZAVARE_TIMEOUT"}) {
    spec.argv.push_back(std::string(name) + "=" + rec[name]);
  }
  spec.argv.insert(spec.argv.end(), {rank_program(), outside.path(), "ok"});
  Subprocess outsider(spec);
  ASSERT_TRUE(run.wait_err(": not the process started as rank " + std::to_string(rank) + "\n", 30000))
      << run.describe();
  EXPECT_NE(run.err().find("zavare_run: " + hosts_->address(1) + ": rejected connection from " +
                           hosts_->address(1) + ":"),
            std::string::npos)
      << run.describe();
  ASSERT_TRUE(outsider.finish(30000)) << outsider.describe();
  EXPECT_NE(outsider.exit_code(), 0) << outsider.describe();
  dir.touch("hello-go");
  ASSERT_TRUE(run.wait_until([&] { return dir.count("ready", np) == np; }, kJobMs)) << run.describe();
  dir.touch("go");
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
  EXPECT_TRUE(hosts_->all_empty_after(5000));
}

INSTANTIATE_TEST_SUITE_P(Spreads, AgentsAcrossHosts, ::testing::Values(Spread{4, 16}, Spread{8, 32}),
                         [](const auto& info) {
                           return std::to_string(info.param.hosts) + "x" + std::to_string(info.param.per_host);
                         });

}  // namespace
}  // namespace zt
