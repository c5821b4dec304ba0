// The stand-in remote shell on a namespace host behaves as ssh does where
// the agent relies on it: standard input passes through and ends when the
// remote shell dies, the command runs inside the host and is no descendant
// of the caller, and its status comes back.
#include <signal.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "netns_hosts.hpp"
#include "subprocess.hpp"

namespace zt {
namespace {

constexpr int kWaitMs = 10000;

std::unique_ptr<Subprocess> remote(const NetnsHosts& hosts, const std::string& line) {
  SpawnSpec spec;
  // hosts.rsh() is one --rsh string: split it as the launcher does.
  const std::string words = hosts.rsh();
  for (size_t at = 0; at < words.size();) {
    const size_t space = words.find(' ', at);
    const size_t end = space == std::string::npos ? words.size() : space;
    if (end > at) spec.argv.push_back(words.substr(at, end - at));
    at = end + 1;
  }
  spec.argv.push_back(hosts.address(0));
  spec.argv.push_back(line);
  spec.stdin_pipe = true;
  spec.dies_with_test = true;
  return std::make_unique<Subprocess>(spec);
}

TEST(StandInRemoteShell, InputEndsWhenTheRemoteShellDies) {
  NetnsHosts hosts(1);
  ASSERT_TRUE(hosts.ok()) << hosts.error();
  auto rsh = remote(hosts, "read line; echo \"got $line in $(pwd)\"; cat >/dev/null; echo end of input");
  ASSERT_TRUE(rsh->write_stdin("secret\n"));
  ASSERT_TRUE(rsh->wait_out("got secret in /\n", kWaitMs)) << rsh->describe();

  const auto inside = hosts.processes(0);
  ASSERT_FALSE(inside.empty());
  for (const ProcStat& p : inside) {
    EXPECT_NE(p.ppid, rsh->pid()) << "the command is a child of its remote shell";
    EXPECT_NE(p.session, getsid(0)) << "the command shares the caller's session";
  }
  rsh->signal(SIGKILL);
  ASSERT_TRUE(rsh->wait_exit(kWaitMs));
  EXPECT_TRUE(rsh->wait_out("end of input\n", kWaitMs)) << rsh->describe();
  const auto left = hosts.left_after(0, kWaitMs);
  EXPECT_TRUE(left.empty()) << describe(left);
}

TEST(StandInRemoteShell, StatusComesBackAsSshGivesIt) {
  NetnsHosts hosts(1);
  ASSERT_TRUE(hosts.ok()) << hosts.error();
  const struct {
    const char* line;
    int status;
  } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -9 $$", 255}, {"cat", 0}};
  for (const auto& c : cases) {
    auto rsh = remote(hosts, c.line);
    // Closing its input ends "cat": the end reaches the command.
    rsh->close_stdin();
    ASSERT_TRUE(rsh->wait_exit(kWaitMs)) << c.line;
    EXPECT_EQ(rsh->exit_code(), c.status) << c.line << "\n" << rsh->describe();
  }
}

}  // namespace
}  // namespace zt
