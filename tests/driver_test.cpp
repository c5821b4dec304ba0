// The launch test driver run as the launcher runs it: its two report lines,
// byte for byte, its hello, and how it ends.

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include "wire_fixture.hpp"
#include "launch_harness.hpp"

namespace zt {
namespace {

std::string host_name() {
  char host[256] = "";
  gethostname(host, sizeof host);
  host[sizeof host - 1] = '\0';
  return host;
}

LaunchEnv driver_env(uint32_t port, std::vector<std::string> extra) {
  LaunchEnv env;
  env.port = port;
  env.nprocs = 4;
  env.rank = 2;
  env.id = 9;
  env.smp_id = 0;
  env.smp_process = 1;
  env.timeout = "0";
  env.extra = std::move(extra);
  return env;
}

std::string first_line() {
  return host_name() + " Rank=2\tNP=4\tID=9\tSMP_ID=0\tSMP_PROCESS=1\n";
}

struct DriverCase {
  const char* name;
  std::vector<std::string> env;
  int32_t count_sent;
  size_t table_per_process;
};

void PrintTo(const DriverCase& c, std::ostream* os) { *os << c.name; }

class DriverTest : public ::testing::TestWithParam<DriverCase> {};

// With aggregation on, the driver's count of 1 makes the table 16 bytes per
// process: the sanitizer builds catch a buffer sized for 12.
TEST_P(DriverTest, ReportsAndSleepsUntilLauncherCloses) {
  const DriverCase& c = GetParam();
  FakeLauncher launcher;
  auto child = start_driver(driver_env(launcher.port(), c.env));

  ASSERT_TRUE(launcher.accept_client());
  std::optional<Hello> hello = launcher.read_hello(false);
  ASSERT_TRUE(hello.has_value()) << child->err();
  EXPECT_EQ(hello->version, 2u);
  EXPECT_EQ(hello->rank, 2);
  EXPECT_EQ(hello->addrlen, 20);
  EXPECT_EQ(hello->aggr_count, c.count_sent);
  ASSERT_TRUE(launcher.send(pattern(c.table_per_process * 4, 0x55)));

  const std::string both =
      first_line() + host_name() + " Rank 2: Exchange completed, going to sleep\n";
  ASSERT_TRUE(child->wait_until([&] { return child->err().size() >= both.size(); }, 10000))
      << child->err();
  EXPECT_EQ(child->err(), both);
  child->pump(300);
  ASSERT_TRUE(child->running()) << child->describe();

  launcher.close_client();
  ASSERT_TRUE(wait_for_exit(*child, 10000));
  EXPECT_EQ(child->status_text(), "exit 1");
  EXPECT_EQ(child->err(), both);
  EXPECT_EQ(child->out(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DriverTest,
    ::testing::Values(DriverCase{"AggregationOff", {}, 0, 12},
                      DriverCase{"AggregationOn", {"DOZIDU_AGGR_ENABLE=1"}, 1, 16}),
    [](const ::testing::TestParamInfo<DriverCase>& info) { return std::string(info.param.name); });

TEST(DriverNoLauncherTest, WritesOnlyFirstLineAndFails) {
  auto child = start_driver(driver_env(refused_port(), {}));
  ASSERT_TRUE(wait_for_exit(*child));
  EXPECT_EQ(child->status_text(), "exit 1");
  EXPECT_EQ(child->err(),
            first_line() + "Rank 2: write: " + std::string(strerror(ECONNREFUSED)) + "\n");
}

}  // namespace
}  // namespace zt
