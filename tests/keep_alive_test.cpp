// The launcher connection after the exchange: heartbeats and their spacing,
// an idle client that stays idle, launcher bytes, the launcher going away,
// and all of it with the socket on a descriptor above 1024.

#include <gtest/gtest.h>

#include "wire_fixture.hpp"
#include "launch_harness.hpp"

namespace zt {
namespace {

// Seconds between consecutive bytes, and from start to the first.
std::vector<double> gaps(Clock::time_point start, const Collected& c) {
  std::vector<double> out;
  Clock::time_point prev = start;
  for (const TimedByte& b : c.bytes) {
    out.push_back(seconds_between(prev, b.at));
    prev = b.at;
  }
  return out;
}

std::string only(char byte, size_t n) { return std::string(n, byte); }

TEST(KeepAliveTest, NoHeartbeatWithoutTimeLimit) {
  FakeLauncher launcher;
  auto child = start_scenario({"idle"}, two_process_env(launcher, "0"));
  ASSERT_TRUE(serve_exchange(launcher, two_process_table()));
  ASSERT_TRUE(wait_for_output(*child, two_process_exchanged()));

  Collected c = launcher.collect(1500);
  EXPECT_FALSE(c.closed);
  EXPECT_EQ(c.text(), "");
}

TEST(KeepAliveTest, HeartbeatEveryTwoSecondsWithTenSecondLimit) {
  FakeLauncher launcher;
  auto child = start_scenario({"idle"}, two_process_env(launcher, "10"));
  ASSERT_TRUE(serve_exchange(launcher, two_process_table()));
  const Clock::time_point replied = Clock::now();

  Collected c = launcher.collect(4700);
  ASSERT_EQ(c.text(), only('l', 2));
  for (double gap : gaps(replied, c)) {
    EXPECT_GE(gap, 1.7);
    EXPECT_LE(gap, 2.8);
  }
}

// With the default limit of 3 s a fifth is 600 ms; the thread sleeps
// between heartbeats instead of spinning.
TEST(KeepAliveTest, DefaultLimitHeartbeatsEvery600MillisecondsAndIdles) {
  FakeLauncher launcher;
  auto child = start_scenario({"idle"}, two_process_env(launcher, std::nullopt));
  ASSERT_TRUE(serve_exchange(launcher, two_process_table()));
  ASSERT_TRUE(wait_for_output(*child, two_process_exchanged()));

  const double cpu_before = child->cpu_seconds();
  const Clock::time_point start = Clock::now();
  Collected c = launcher.collect(3000);
  const double cpu_used = child->cpu_seconds() - cpu_before;

  ASSERT_GE(c.bytes.size(), 3u) << c.text();
  ASSERT_LE(c.bytes.size(), 6u);
  EXPECT_EQ(c.text(), only('l', c.bytes.size()));
  std::vector<double> g = gaps(start, c);
  for (size_t i = 1; i < g.size(); ++i) {
    EXPECT_GE(g[i], 0.3) << "heartbeat " << i;
    EXPECT_LE(g[i], 1.2) << "heartbeat " << i;
  }
  ASSERT_GE(cpu_before, 0);
  EXPECT_LT(cpu_used, 0.2) << "an idle client should sleep between heartbeats";
}

struct GoneCase {
  const char* name;
  std::optional<std::string> timeout;
  bool reset;
};

void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }

class LauncherGoneTest : public ::testing::TestWithParam<GoneCase> {};

TEST_P(LauncherGoneTest, EndsProcessSilentlyWithStatusOne) {
  FakeLauncher launcher;
  auto child = start_scenario({"idle"}, two_process_env(launcher, GetParam().timeout));
  ASSERT_TRUE(serve_exchange(launcher, two_process_table()));
  ASSERT_TRUE(wait_for_output(*child, two_process_exchanged()));

  const Clock::time_point closed = Clock::now();
  if (GetParam().reset) {
    launcher.reset_client();
  } else {
    launcher.close_client();
  }
  ASSERT_TRUE(wait_for_exit(*child, 10000));
  EXPECT_EQ(child->status_text(), "exit 1");
  EXPECT_EQ(child->err(), "");
  EXPECT_EQ(child->out(), two_process_exchanged());
  EXPECT_LT(seconds_between(closed, *child->ended()), 3.0);
}

// A reset with heartbeats on could meet a heartbeat first and end the
// process by the broken-pipe signal instead, so only the silent limit
// resets.
INSTANTIATE_TEST_SUITE_P(
    Cases, LauncherGoneTest,
    ::testing::Values(GoneCase{"CloseNoLimit", "0", false}, GoneCase{"CloseTenSeconds", "10", false},
                      GoneCase{"CloseDefaultLimit", std::nullopt, false},
                      GoneCase{"ResetNoLimit", "0", true}),
    [](const ::testing::TestParamInfo<GoneCase>& info) { return std::string(info.param.name); });

TEST(KeepAliveTest, StrayLauncherBytesAreIgnored) {
  FakeLauncher launcher;
  auto child = start_scenario({"idle"}, two_process_env(launcher, "0"));
  ASSERT_TRUE(serve_exchange(launcher, two_process_table()));
  ASSERT_TRUE(wait_for_output(*child, two_process_exchanged()));

  ASSERT_TRUE(launcher.send(std::string("lx\xff")));
  child->pump(500);
  ASSERT_TRUE(child->running()) << child->describe() << " " << child->err();
  EXPECT_EQ(child->err(), "");
  // Still served: the close is seen and ends the process.
  launcher.close_client();
  ASSERT_TRUE(wait_for_exit(*child, 10000));
  EXPECT_EQ(child->status_text(), "exit 1");
  EXPECT_EQ(child->err(), "");
}

TEST(KeepAliveTest, ReleaseWithoutBarrierEndsProcess) {
  FakeLauncher launcher;
  auto child = start_scenario({"idle"}, two_process_env(launcher, "0"));
  ASSERT_TRUE(serve_exchange(launcher, two_process_table()));
  ASSERT_TRUE(wait_for_output(*child, two_process_exchanged()));

  ASSERT_TRUE(launcher.send(std::string("b")));
  ASSERT_TRUE(wait_for_exit(*child, 10000));
  EXPECT_EQ(child->status_text(), "exit 1");
  EXPECT_EQ(child->err(), "Rank 1: Server thinks I am in barrier!\n");
}

TEST(KeepAliveTest, OverlappingBarriersEndProcess) {
  FakeLauncher launcher;
  auto child = start_scenario({"overlapping_barriers"}, two_process_env(launcher, "0"));
  ASSERT_TRUE(serve_exchange(launcher, two_process_table()));
  ASSERT_TRUE(wait_for_output(*child, two_process_exchanged()));
  ASSERT_TRUE(wait_for_exit(*child, 10000));
  EXPECT_EQ(child->status_text(), "exit 1");
  EXPECT_EQ(child->err(), "Rank 1: Barrier while in barrier!\n");
  // Only the first request reached the launcher.
  EXPECT_EQ(launcher.collect(500).text(), "b");
}

// Descriptor sets stop at 1024; the client's waits must not.
TEST(KeepAliveTest, WorksWithDescriptorsAbove1024) {
  FakeLauncher launcher;
  auto child = start_scenario({"highfd"}, two_process_env(launcher, std::nullopt));
  if (!launcher.accept_client(10000)) {
    ASSERT_TRUE(wait_for_exit(*child, 10000));
    if (child->exit_code() == 77) GTEST_SKIP() << child->out();
    FAIL() << "no connection; " << child->describe() << " " << child->err();
  }
  std::optional<Hello> hello = launcher.read_hello(false);
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->rank, 1);
  ASSERT_TRUE(launcher.send(two_process_table()));
  ASSERT_TRUE(wait_for_output(*child, two_process_exchanged() + "socket_fd_above_1024=yes\n"));

  // The barrier request crosses the control pipe, also above 1024.
  Collected before = launcher.collect(5000, 'b');
  ASSERT_FALSE(before.text().empty());
  EXPECT_EQ(before.text(), only('l', before.bytes.size() - 1) + "b");
  ASSERT_TRUE(launcher.send(std::string("b")));
  ASSERT_TRUE(wait_for_output(*child, "barrier=1\n"));

  Collected after = launcher.collect(2000);
  EXPECT_GE(after.bytes.size(), 2u);
  EXPECT_LE(after.bytes.size(), 5u);
  EXPECT_EQ(after.text(), only('l', after.bytes.size()));
  EXPECT_EQ(child->err(), "");
}

}  // namespace
}  // namespace zt
