// Barrier, abort and finalize as the caller and the launcher see them, and
// the same calls refused while no launcher connection is held.

#include <gtest/gtest.h>
#include <string.h>

#include "wire_fixture.hpp"
#include "launch_harness.hpp"

namespace zt {
namespace {

// Without a time limit there are no heartbeats, so every byte the launcher
// sees after the reply is a request.
TEST(ControlCallsTest, TwoBarriersInARowReturnOneEach) {
  FakeLauncher launcher;
  auto child = start_scenario({"barrier2"}, two_process_env(launcher, "0"));
  ASSERT_TRUE(serve_exchange(launcher, two_process_table()));

  for (int round = 0; round < 2; ++round) {
    Collected entered = launcher.collect(10000, 'b');
    ASSERT_EQ(entered.text(), "b") << "round " << round;
    // The barrier holds until the launcher releases it.
    child->pump(300);
    EXPECT_EQ(child->out(), two_process_exchanged() + std::string(round == 0 ? "" : "barrier=1\n"));
    ASSERT_TRUE(launcher.send(std::string("b")));
  }
  ASSERT_TRUE(wait_for_exit(*child));
  EXPECT_EQ(child->status_text(), "exit 0");
  EXPECT_EQ(child->out(), two_process_exchanged() + "barrier=1\nbarrier=1\n");
  EXPECT_EQ(child->err(), "");
  Collected rest = launcher.collect(5000);
  EXPECT_TRUE(rest.closed);
  EXPECT_EQ(rest.text(), "");
}

TEST(ControlCallsTest, AbortSendsCodeAndCallerGoesOn) {
  FakeLauncher launcher;
  auto child = start_scenario({"abort7"}, two_process_env(launcher, "0"));
  ASSERT_TRUE(serve_exchange(launcher, two_process_table()));

  int32_t code = 7;
  std::string expected = "a" + std::string(4, '\0');
  memcpy(&expected[1], &code, 4);  // the launcher's own byte order
  Collected got = launcher.collect(10000, 'b');
  EXPECT_EQ(got.text(), expected + "b");
  ASSERT_TRUE(launcher.send(std::string("b")));

  ASSERT_TRUE(wait_for_exit(*child));
  EXPECT_EQ(child->status_text(), "exit 0");
  EXPECT_EQ(child->out(), two_process_exchanged() + "abort returned\nbarrier=1\n");
  EXPECT_EQ(child->err(), "");
}

enum class Ack { kByte, kClose, kNone };

struct FinalizeCase {
  const char* name;
  std::string timeout;
  Ack ack;
  double min_s, max_s;  // how long pmgr_finalize took
};

void PrintTo(const FinalizeCase& c, std::ostream* os) { *os << c.name; }

class FinalizeTest : public ::testing::TestWithParam<FinalizeCase> {};

TEST_P(FinalizeTest, ReturnsOneAndClosesConnection) {
  const FinalizeCase& c = GetParam();
  FakeLauncher launcher;
  auto child = start_scenario({"finalize"}, two_process_env(launcher, c.timeout));
  ASSERT_TRUE(serve_exchange(launcher, two_process_table()));

  Collected until_f = launcher.collect(10000, 'f');
  ASSERT_FALSE(until_f.bytes.empty());
  EXPECT_EQ(until_f.text(), std::string(until_f.bytes.size() - 1, 'l') + "f");
  if (c.ack == Ack::kByte) {
    ASSERT_TRUE(launcher.send(std::string("z")));
  } else if (c.ack == Ack::kClose) {
    launcher.close_client();
  }

  // No heartbeat after the "f": the connection closes without another byte.
  Collected rest = launcher.collect(10000);
  EXPECT_EQ(rest.text(), "");

  ASSERT_TRUE(wait_for_exit(*child));
  EXPECT_EQ(child->status_text(), "exit 0");
  EXPECT_EQ(child->err(), "");
  const std::string& out = child->out();
  ASSERT_EQ(out.rfind(two_process_exchanged() + "finalize=1\nfinalize_ms=", 0), 0u) << out;
  const double took = std::stod(out.substr(out.rfind('=') + 1)) / 1000;
  EXPECT_GE(took, c.min_s);
  EXPECT_LE(took, c.max_s);
}

// Without a limit only the launcher ends the wait; with a limit of 2 s and
// no answer the wait ends after about 2 s.
INSTANTIATE_TEST_SUITE_P(
    Cases, FinalizeTest,
    ::testing::Values(FinalizeCase{"Acknowledged", "0", Ack::kByte, 0, 5},
                      FinalizeCase{"LauncherCloses", "0", Ack::kClose, 0, 5},
                      FinalizeCase{"NoAcknowledgement", "2", Ack::kNone, 1.8, 4.5}),
    [](const ::testing::TestParamInfo<FinalizeCase>& info) { return std::string(info.param.name); });

TEST(ControlCallsTest, CallsAfterFinalizeAreRefused) {
  FakeLauncher launcher;
  auto child = start_scenario({"finalize_twice"}, two_process_env(launcher, "0"));
  ASSERT_TRUE(serve_exchange(launcher, two_process_table()));
  ASSERT_EQ(launcher.collect(10000, 'f').text(), "f");
  ASSERT_TRUE(launcher.send(std::string("k")));

  ASSERT_TRUE(wait_for_exit(*child));
  EXPECT_EQ(child->status_text(), "exit 0");
  EXPECT_EQ(child->out(), two_process_exchanged() + "finalize=1\nfinalize=0\nbarrier=0\n");
  EXPECT_EQ(child->err(),
            "Rank 1: pmgr_finalize: Pipe not initialized.\n"
            "Rank 1: pmgr_barrier: Pipe not initialized.\n"
            "Rank 1: pmgr_abort: Pipe not initialized.\n");
}

// A refused barrier leaves nothing locked: the barrier after the exchange
// still works, and nothing of the refused calls reaches the launcher.
TEST(ControlCallsTest, CallsBeforeExchangeAreRefusedAndLaterBarrierWorks) {
  FakeLauncher launcher;
  auto child = start_scenario({"calls_before_exchange"}, two_process_env(launcher, "0"));
  ASSERT_TRUE(serve_exchange(launcher, two_process_table()));
  ASSERT_EQ(launcher.collect(10000, 'b').text(), "b");
  ASSERT_TRUE(launcher.send(std::string("b")));

  ASSERT_TRUE(wait_for_exit(*child));
  EXPECT_EQ(child->status_text(), "exit 0");
  EXPECT_EQ(child->out(), "barrier=0\nfinalize=0\n" + two_process_exchanged() + "barrier=1\n");
  EXPECT_EQ(child->err(),
            "Rank 1: pmgr_barrier: Pipe not initialized.\n"
            "Rank 1: pmgr_abort: Pipe not initialized.\n"
            "Rank 1: pmgr_finalize: Pipe not initialized.\n");
  Collected rest = launcher.collect(5000);
  EXPECT_TRUE(rest.closed);
  EXPECT_EQ(rest.text(), "");
}

}  // namespace
}  // namespace zt
