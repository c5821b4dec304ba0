// Connections that are not the job's ranks, or hellos that break the rules:
// each is reported with the peer's address and closed, and the real job
// goes on to complete.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "job_dir.hpp"
#include "launcher_run.hpp"
#include "wire_fixture.hpp"

namespace zt {
namespace {

constexpr int kJobMs = 60000;
constexpr int kReplyMs = 20000;

std::string rejected(const RawPeer& peer, const std::string& reason) {
  return "zavare_run: rejected connection from " + peer.name() + ": " + reason + "\n";
}

struct BadPeer {
  const char* what;
  Bytes bytes;         // sent right after connecting
  bool close_at_once;  // the peer closes instead of waiting to be closed
  const char* reason;
};

// A hello as a rank would send it, only for a rank of this job that the
// test is not: the wire carries no credential, so the launcher must tell.
Bytes valid_hello(int32_t rank) { return hello_bytes(2, rank, 12, 0, 12); }

Bytes first_bytes(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); }

TEST(ForeignPeers, AreRefusedWhileTheJobCompletes) {
  JobDir dir;
  // Ranks hold their hello back until the test has had its go, so the
  // claims below meet ranks that have not connected yet.
  LauncherRun run({"-n", "2", "--rank-timeout", "5", rank_program(), dir.path(), "gate"});
  ASSERT_TRUE(run.wait_until([&] { return dir.count("rank", 2) == 2; }, kJobMs)) << run.describe();
  const std::string port_text = dir.record("rank.0")["ZAVARE_PORT"];
  ASSERT_FALSE(port_text.empty());
  const auto port = static_cast<uint16_t>(std::stoi(port_text));

  // Silent peers first: their time limit runs while the others are served.
  const std::vector<BadPeer> slow = {
      {"silent", {}, false, "no hello within 5 s"},
      {"partial hello", first_bytes(valid_hello(0), 10), false,
       "no hello within 5 s"},
  };
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  const Bytes http(request.begin(), request.end());
  const std::vector<BadPeer> fast = {
      {"claim of rank 0", valid_hello(0), false, "not the process started as rank 0"},
      {"claim of rank 1", valid_hello(1), false, "not the process started as rank 1"},
      {"wrong version", hello_bytes(1, 0, 12, 0, 12), false, "version 1, expected 2"},
      {"rank too large", hello_bytes(2, 2, 12, 0, 12), false, "rank 2 outside 0..1"},
      {"negative rank", hello_bytes(2, -1, 12, 0, 12), false, "rank -1 outside 0..1"},
      {"garbage", http, false, "version 1195725856, expected 2"},
      {"connect and close", {}, true, "connection closed before its hello"},
      {"short hello then close", first_bytes(valid_hello(0), 7), true,
       "connection closed before its hello"},
  };
  std::vector<std::unique_ptr<RawPeer>> slow_peers;
  for (const BadPeer& b : slow) {
    slow_peers.push_back(std::make_unique<RawPeer>(port));
    ASSERT_TRUE(slow_peers.back()->send(b.bytes)) << b.what;
  }
  for (const BadPeer& b : fast) {
    SCOPED_TRACE(b.what);
    RawPeer peer(port);
    ASSERT_TRUE(peer.connected());
    ASSERT_TRUE(peer.send(b.bytes));
    if (b.close_at_once) {
      peer.close();
    } else {
      EXPECT_TRUE(peer.wait_closed(kReplyMs)) << "the launcher left the connection open";
    }
    EXPECT_TRUE(run.wait_err(rejected(peer, b.reason), kReplyMs)) << run.describe();
  }

  dir.touch("hello-go");
  ASSERT_TRUE(run.wait_until([&] { return dir.count("ready", 2) == 2; }, kJobMs)) << run.describe();
  {
    // Now that rank 1 is in, a second hello for it is refused as such.
    RawPeer peer(port);
    ASSERT_TRUE(peer.send(valid_hello(1)));
    EXPECT_TRUE(peer.wait_closed(kReplyMs));
    EXPECT_TRUE(run.wait_err(rejected(peer, "rank 1 already connected"), kReplyMs)) << run.describe();
  }
  for (size_t i = 0; i < slow.size(); ++i) {
    SCOPED_TRACE(slow[i].what);
    EXPECT_TRUE(slow_peers[i]->wait_closed(kReplyMs)) << "the launcher left the connection open";
    EXPECT_TRUE(run.wait_err(rejected(*slow_peers[i], slow[i].reason), kReplyMs)) << run.describe();
  }

  dir.touch("go");
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
  EXPECT_EQ(count_lines_with(run.out(), "rank 0 of 2 ok"), 1) << run.describe();
  EXPECT_EQ(count_lines_with(run.out(), "rank 1 of 2 ok"), 1) << run.describe();
  EXPECT_EQ(count_lines_with(run.err(), "zavare_run: rejected connection"),
            static_cast<int>(slow.size() + fast.size() + 1))
      << run.describe();
  EXPECT_TRUE(still_running(dir.processes()).empty()) << describe(still_running(dir.processes()));
}

// Rank 0 sends these from its own process, so the peer check passes and the
// hello itself is judged; rank_program fails the job if one stays open.
TEST(BadHellos, FromAJobProcessAreRefusedWhileTheJobCompletes) {
  JobDir dir;
  LauncherRun run({"-n", "2", rank_program(), dir.path(), "bad-hellos"});
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"version", "version 3, expected 2"},
      {"rank-range", "rank 2 outside 0..1"},
      {"other-rank", "not the process started as rank 1"},
      {"oversize", "address length 65537 above the limit 65536"},
      {"negative-length", "address length -1 is negative"},
      {"count-below", "aggregation count -2 below -1"},
      {"count-differs", "aggregation count 5 differs from the job's 0"},
      {"twice", "rank 0 already connected"},
  };
  for (const auto& [name, reason] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(count_lines_with(run.out(), "rank 0 bad hello " + name + ": closed"), 1) << run.describe();
    // Rank 0's own ports are unknown here: match the line around them.
    bool reported = false;
    std::istringstream err(run.err());
    const std::string head = "zavare_run: rejected connection from 127.0.0.1:";
    const std::string tail = ": " + reason;
    for (std::string line; std::getline(err, line);) {
      reported = reported || (line.rfind(head, 0) == 0 && line.size() > head.size() + tail.size() &&
                              line.compare(line.size() - tail.size(), tail.size(), tail) == 0);
    }
    EXPECT_TRUE(reported) << run.describe();
  }
  EXPECT_EQ(count_lines_with(run.out(), "rank 0 of 2 ok"), 1) << run.describe();
  EXPECT_EQ(count_lines_with(run.out(), "rank 1 of 2 ok"), 1) << run.describe();
  EXPECT_TRUE(still_running(dir.processes()).empty()) << describe(still_running(dir.processes()));
}

}  // namespace
}  // namespace zt
