// The address exchange as a launcher sees it: the hello's bytes, the reply
// landing in the caller's buffers, and the ways a failed exchange ends the
// process (message, pauses, status).

#include <errno.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <string.h>

#include <algorithm>

#include "wire_fixture.hpp"
#include "launch_harness.hpp"

namespace zt {
namespace {

constexpr int32_t kNprocs = 3;
constexpr int32_t kRank = 1;

struct DebuggerReply {
  std::vector<int32_t> pids;
  std::string text;       // sent with its length, zero bytes included
  std::string expected;   // the names as the client prints them
};

struct ExchangeCase {
  const char* name;
  std::vector<std::string> env;
  int32_t aggr_arg;       // the caller's aggregation count
  int32_t addrlen;
  int32_t count_sent;     // the hello's aggregation field
  size_t table_per_process;
  std::optional<DebuggerReply> debugger;  // USE_TOTALVIEW in env
  bool port_beyond_16_bits = false;
};

void PrintTo(const ExchangeCase& c, std::ostream* os) { *os << c.name; }

// The address block the test client sends: 0xa0, 0xa1, ...
Bytes address_block(int32_t addrlen) {
  Bytes b(static_cast<size_t>(addrlen));
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(0xa0 + i);
  return b;
}

class ExchangeTest : public ::testing::TestWithParam<ExchangeCase> {};

TEST_P(ExchangeTest, HelloAndReplyTravelExactly) {
  const ExchangeCase& c = GetParam();
  FakeLauncher launcher;
  LaunchEnv env;
  env.port = launcher.port() + (c.port_beyond_16_bits ? 65536u : 0u);
  env.nprocs = kNprocs;
  env.rank = kRank;
  env.timeout = "0";  // no heartbeats: the stream after the reply stays empty
  env.extra = c.env;
  auto child = start_scenario({"exchange", std::to_string(c.aggr_arg), std::to_string(c.addrlen)}, env);

  ASSERT_TRUE(launcher.accept_client());
  std::optional<Hello> hello = launcher.read_hello(c.debugger.has_value());
  ASSERT_TRUE(hello.has_value()) << "stderr: " << child->err();
  EXPECT_EQ(hello->version, 2u);
  EXPECT_EQ(hello->rank, kRank);
  EXPECT_EQ(hello->addrlen, c.addrlen);
  EXPECT_EQ(hello->aggr_count, c.count_sent);
  EXPECT_EQ(hex(hello->address), hex(address_block(c.addrlen)));
  if (c.debugger) {
    EXPECT_EQ(hello->pid, child->pid());
  } else {
    EXPECT_FALSE(hello->pid.has_value());
  }

  const Bytes table = pattern(c.table_per_process * kNprocs, 0x11);
  ASSERT_TRUE(launcher.send(table));
  std::vector<int32_t> pids(kNprocs, 0x5a5a5a5a);
  std::string names = "untouched";
  if (c.debugger) {
    for (int32_t pid : c.debugger->pids) ASSERT_TRUE(launcher.send_host32(pid));
    ASSERT_TRUE(launcher.send_be32(static_cast<int32_t>(c.debugger->text.size())));
    ASSERT_TRUE(launcher.send(c.debugger->text));
    pids = c.debugger->pids;
    names = c.debugger->expected;
  }

  // Nothing follows the hello: the client exits after the exchange, and the
  // launcher sees the end of the stream without a further byte.
  Collected rest = launcher.collect(10000);
  EXPECT_TRUE(rest.closed);
  EXPECT_EQ(rest.text(), "");

  ASSERT_TRUE(wait_for_exit(*child));
  EXPECT_EQ(child->status_text(), "exit 0");
  EXPECT_EQ(child->err(), "");
  EXPECT_EQ(child->out(), exchange_output(table, pids, names));
}

const DebuggerReply kSeparators{
    {4242, -7, 0x01020304}, std::string("alpha;beta gamma extra\0", 23), "[alpha][beta][gamma]"};
// Two separators in a row give an empty name; the text ends at its first
// zero byte even though the length counts more.
const DebuggerReply kDoubleSpace{
    {1, 2, 3}, std::string("x  y\0zz", 7), "[x][][y]"};

INSTANTIATE_TEST_SUITE_P(
    Cases, ExchangeTest,
    ::testing::Values(
        ExchangeCase{"AggregationOff", {}, 5, 8, 0, 12, std::nullopt, true},
        ExchangeCase{"AggregationEnableZero", {"DOZIDU_AGGR_ENABLE=0"}, 5, 8, 0, 12, std::nullopt},
        ExchangeCase{"AggregationOnCountOne", {"DOZIDU_AGGR_ENABLE=1"}, 1, 8, 1, 16, std::nullopt},
        ExchangeCase{"AggregationOnCountZero", {"DOZIDU_AGGR_ENABLE=1"}, 0, 8, 0, 8, std::nullopt},
        ExchangeCase{"EmptyAddressBlock", {}, 1, 0, 0, 12, std::nullopt},
        ExchangeCase{"DebuggerTablesEmptyValue", {"USE_TOTALVIEW="}, 1, 8, 0, 12, kSeparators},
        ExchangeCase{"DebuggerTablesWithAggregation",
                     {"USE_TOTALVIEW=1", "DOZIDU_AGGR_ENABLE=1"}, 1, 5, 1, 16, kDoubleSpace}),
    [](const ::testing::TestParamInfo<ExchangeCase>& info) { return std::string(info.param.name); });

// What the launcher does after the hello, in the failure cases.
enum class Script {
  kNoLauncher,        // nothing listens at the port
  kUnresolvableHost,  // the client never connects
  kSilent,            // accepts and reads the hello, never replies
  kTableCutShort,     // part of the table, then closes
  kNothingExpected,   // the client needs no reply (it fails first)
  kHostLengthZero,
  kHostLengthNegative,
  kTooFewNames,
};

struct FailureCase {
  const char* name;
  Script script;
  std::vector<std::string> env;
  int32_t aggr_arg;
  std::string message;  // exact; with is_pattern, one "*" stands for any text
  bool is_pattern;      // within the line
  // Seconds from the end of the launcher's script (or the child's start when
  // it has none) to the message, and from the message to the exit.
  double message_min, message_max;
  double exit_min, exit_max;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

bool matches_line_pattern(const std::string& pattern, const std::string& text) {
  const size_t star = pattern.find('*');
  const std::string head = pattern.substr(0, star);
  const std::string tail = pattern.substr(star + 1);
  if (text.size() < head.size() + tail.size()) return false;
  if (text.compare(0, head.size(), head) != 0) return false;
  if (text.compare(text.size() - tail.size(), tail.size(), tail) != 0) return false;
  const std::string middle = text.substr(head.size(), text.size() - head.size() - tail.size());
  return !middle.empty() && middle.find('\n') == std::string::npos;
}

class ExchangeFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ExchangeFailureTest, EndsProcessWithMessage) {
  const FailureCase& c = GetParam();
  const bool debugger = std::find(c.env.begin(), c.env.end(), "USE_TOTALVIEW=1") != c.env.end();
  FakeLauncher launcher;
  LaunchEnv env;
  env.port = c.script == Script::kNoLauncher ? refused_port() : launcher.port();
  if (c.script == Script::kUnresolvableHost) env.host = "999.999.999.999";
  env.nprocs = kNprocs;
  env.rank = 2;
  env.timeout = "1";
  env.extra = c.env;
  auto child = start_scenario({"exchange", std::to_string(c.aggr_arg)}, env);

  Clock::time_point reference = child->started();
  if (c.script != Script::kNoLauncher && c.script != Script::kUnresolvableHost) {
    ASSERT_TRUE(launcher.accept_client());
    std::optional<Hello> hello = launcher.read_hello(debugger);
    ASSERT_TRUE(hello.has_value());
    const Bytes table = pattern(12 * kNprocs, 0x40);
    switch (c.script) {
      case Script::kTableCutShort:
        ASSERT_TRUE(launcher.send(Bytes(table.begin(), table.begin() + 20)));
        launcher.close_client();
        break;
      case Script::kHostLengthZero:
      case Script::kHostLengthNegative:
      case Script::kTooFewNames:
        ASSERT_TRUE(launcher.send(table));
        for (int32_t pid : {11, 12, 13}) ASSERT_TRUE(launcher.send_host32(pid));
        if (c.script == Script::kHostLengthZero) {
          ASSERT_TRUE(launcher.send_be32(0));
        }
        if (c.script == Script::kHostLengthNegative) {
          ASSERT_TRUE(launcher.send_be32(-5));
        }
        if (c.script == Script::kTooFewNames) {
          ASSERT_TRUE(launcher.send_be32(6));
          ASSERT_TRUE(launcher.send(std::string("n0;n1\0", 6)));
        }
        break;
      default:
        break;
    }
    reference = Clock::now();
  }

  ASSERT_TRUE(wait_for_exit(*child));
  EXPECT_EQ(child->status_text(), "exit 1");
  EXPECT_EQ(child->out(), "");
  if (c.is_pattern) {
    EXPECT_TRUE(matches_line_pattern(c.message, child->err())) << child->err();
  } else {
    EXPECT_EQ(child->err(), c.message);
  }
  ASSERT_TRUE(child->first_err().has_value());
  const double to_message = seconds_between(reference, *child->first_err());
  const double to_exit = seconds_between(*child->first_err(), *child->ended());
  EXPECT_GE(to_message, c.message_min);
  EXPECT_LE(to_message, c.message_max);
  EXPECT_GE(to_exit, c.exit_min);
  EXPECT_LE(to_exit, c.exit_max);
}

std::string errno_text(int e) { return strerror(e); }

std::string resolver_text(const char* name) {
  if (gethostbyname(name) != nullptr) return "(resolved)";
  return hstrerror(h_errno);
}

// Pauses: none (message, then exit at once), or 2 s after the message; the
// refused connection pauses 2 s before its message.
constexpr double kSoon = 1.0;

INSTANTIATE_TEST_SUITE_P(
    Rows, ExchangeFailureTest,
    ::testing::Values(
        FailureCase{"ConnectionRefused", Script::kNoLauncher, {}, 1,
                    "Rank 2: write: " + errno_text(ECONNREFUSED) + "\n", false,
                    1.8, 4.0, 0, kSoon},
        // A name made only of digits and dots fails in the resolver itself,
        // without asking any name server.
        FailureCase{"UnresolvableHost", Script::kUnresolvableHost, {}, 1,
                    "Rank 2: gethostbyname: " + resolver_text("999.999.999.999") + "\n", false,
                    0, 1.5, 0, kSoon},
        FailureCase{"LauncherNeverReplies", Script::kSilent, {}, 1,
                    "Rank 2: read: " + errno_text(ETIMEDOUT) + "\n", false,
                    0.8, 2.5, 1.8, 4.0},
        FailureCase{"TableCutShort", Script::kTableCutShort, {}, 1,
                    "Rank 2: server closed connection\n", false, 0, kSoon, 1.8, 4.0},
        FailureCase{"TableSizeZero", Script::kNothingExpected, {"DOZIDU_AGGR_ENABLE=1"}, -1,
                    "Rank 2: server closed connection\n", false, 0, kSoon, 1.8, 4.0},
        FailureCase{"TableSizeOutOfRange", Script::kNothingExpected, {"DOZIDU_AGGR_ENABLE=1"}, -2,
                    "Rank 2: Address table size out of range*\n", true, 0, kSoon, 0, kSoon},
        FailureCase{"HostNameLengthZero", Script::kHostLengthZero, {"USE_TOTALVIEW=1"}, 1,
                    "read: *\n", true, 0, kSoon, 1.8, 4.0},
        FailureCase{"HostNameLengthNegative", Script::kHostLengthNegative, {"USE_TOTALVIEW=1"}, 1,
                    "malloc error for allhostnames_p/allhostnames\n", false, 0, kSoon, 0, kSoon},
        FailureCase{"TooFewHostNames", Script::kTooFewNames, {"USE_TOTALVIEW=1"}, 1,
                    "Invalid allhostnames : 'n0;n1' ", false, 0, kSoon, 0, kSoon}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zt
