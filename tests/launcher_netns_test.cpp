// Jobs across hosts made of network namespaces: each host has its own
// address on a bridge, ranks reach each other and the launcher only over
// it, and they are started through a stand-in remote shell or a real sshd:
// a host cut off, and many ranks over one ssh session per host. After every
// job no process of it may be left on any host. The scenarios every fabric
// shares are in job_across_hosts_test.cpp.
#include <signal.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "job_dir.hpp"
#include "launcher_run.hpp"
#include "netns_hosts.hpp"
#include "sanitized_build.hpp"
#include "sshd_hosts.hpp"

namespace zt {
namespace {

constexpr int kJobMs = 60000;

// A host whose link goes down closes no connection: the launcher must tell
// from the silence.
TEST(JobOnNamespaceHosts, CuttingAHostOffEndsTheJob) {
  constexpr int kLimitS = 3;
  NetnsHosts hosts(2);
  ASSERT_TRUE(hosts.ok()) << hosts.error();
  JobDir dir;
  LauncherRun run({"-n", "4", "--rank-timeout", std::to_string(kLimitS), "--hosts", hosts.hosts(2), "--bind",
                   hosts.launcher_address(), "--rsh", hosts.rsh(), rank_program(), dir.path(), "sleep"});
  ASSERT_TRUE(run.wait_until([&] { return dir.count("ready", 4) == 4; }, kJobMs)) << run.describe();
  ASSERT_TRUE(hosts.cut(1));
  const Clock::time_point cut = Clock::now();
  ASSERT_TRUE(run.finish((kLimitS + 2) * 1000)) << run.describe();
  EXPECT_LE(seconds_between(cut, run.reaped_at()), kLimitS + 2.0) << run.describe();
  EXPECT_NE(run.exit_code(), 0) << run.describe();
  EXPECT_NE(run.err().find("zavare_run: zavare_agent on " + hosts.address(1) + " sent nothing for "),
            std::string::npos)
      << run.describe();
  // The host that kept its link is left empty; the one cut off empties
  // itself once its agent hears nothing more from the launcher (a
  // sanitized agent's exit scans its memory, the PMIx library's too).
  const auto left_linked = hosts.left_after(0, 5000);
  EXPECT_TRUE(left_linked.empty()) << describe(left_linked);
  const double spent = seconds_between(cut, Clock::now());
  const double empty_by = kLimitS + 2 + (kSanitizedBuild ? 3.0 : 0.0);
  const auto left_cut = hosts.left_after(1, std::max(0, static_cast<int>((empty_by - spent) * 1000)));
  EXPECT_TRUE(left_cut.empty()) << describe(left_cut);
}

// The namespaces' bridge is not this machine's default route: without
// --bind each agent must be told the address this machine uses towards its
// host, not the one its name resolves to. An address the hosts cannot
// reach is named, with the way out.
TEST(JobOnNamespaceHosts, AgentsAreToldTheAddressFacingTheirHost) {
  NetnsHosts hosts(2);
  ASSERT_TRUE(hosts.ok()) << hosts.error();
  {
    JobDir dir;
    LauncherRun run({"-n", "4", "--hosts", hosts.hosts(2), "--rsh", hosts.rsh(), "--verbose",
                     rank_program(), dir.path(), "ok"});
    ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
    EXPECT_EQ(run.exit_code(), 0) << run.describe();
    for (int k = 0; k < 2; ++k) {
      EXPECT_NE(run.err().find("zavare_run: agent for " + hosts.address(k) + " told to connect to " +
                               hosts.launcher_address() + ":"),
                std::string::npos)
          << run.describe();
    }
    expect_ranks_said(run.out(), 4, [](int r) { return "rank " + std::to_string(r) + " of 4 ok"; },
                      run.describe());
  }
  {
    JobDir dir;
    LauncherRun run({"-n", "2", "--hosts", hosts.hosts(1), "--bind", "127.0.0.1", "--rsh",
                     hosts.rsh(), rank_program(), dir.path(), "ok"});
    ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
    EXPECT_NE(run.exit_code(), 0) << run.describe();
    // Whichever agent fails first ends the job.
    EXPECT_TRUE(run.err().find("zavare_agent on " + hosts.address(0) + ": connect 127.0.0.1:") != std::string::npos ||
                run.err().find("zavare_agent on " + hosts.address(1) + ": connect 127.0.0.1:") != std::string::npos)
        << run.describe();
    EXPECT_NE(run.err().find(": Connection refused; if this host cannot reach zavare_run at that "
                             "address, give zavare_run --bind with one it can\n"),
              std::string::npos)
        << run.describe();
  }
  EXPECT_TRUE(hosts.all_empty_after(10000));
}

// ssh as users have it: key login to a stock daemon, a fresh login
// environment on the other side.
TEST(SshdHosts, JobAcrossTwoHostsOverRealSsh) {
  NetnsHosts hosts(2);
  ASSERT_TRUE(hosts.ok()) << hosts.error();
  SshdHosts sshd(hosts);
  ASSERT_TRUE(sshd.ok()) << sshd.error();
  JobDir dir;
  // A stock sshd drops connections beyond its MaxStartups: one session
  // per host, whatever the number of ranks.
  constexpr int kNp = 256;
  LauncherRun run({"-n", std::to_string(kNp), "--hosts", hosts.hosts(kNp / 2), "--bind", hosts.launcher_address(),
                   "--rsh", sshd.rsh(), rank_program(), dir.path(), "hold"});
  ASSERT_TRUE(run.wait_until([&] { return dir.count("ready", kNp) == kNp; }, kJobMs)) << run.describe();
  // One ssh session per other host.
  EXPECT_EQ(count_remote_shells(run.pid(), SshdHosts::ssh_path()), 2);
  EXPECT_EQ(sshd.sessions(0), 1);
  EXPECT_EQ(sshd.sessions(1), 1);
  dir.touch("go");
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
  expect_ranks_said(
      run.out(), kNp, [](int r) { return "rank " + std::to_string(r) + " of " + std::to_string(kNp) + " ok"; },
      run.describe());
  EXPECT_TRUE(hosts.all_empty_after(5000, {sshd.sshd_pid(0), sshd.sshd_pid(1)}));
  for (int k = 0; k < 2; ++k) {
    EXPECT_NE(sshd.log(k).find("Accepted publickey for root"), std::string::npos) << sshd.log(k);
  }
}

}  // namespace
}  // namespace zt
