#include "rank_server.hpp"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "wire_format.hpp"

namespace zr {
namespace {

using Bytes = std::vector<unsigned char>;

struct Sink : RankServerSink {
  std::vector<std::string> log;
  std::vector<std::vector<RankHello>> hellos;
  std::vector<std::pair<ConnId, SharedBytes>> sent;

  void send(ConnId conn, const SharedBytes& bytes) override {
    sent.emplace_back(conn, bytes);
    log.push_back("send " + std::to_string(conn));
  }
  void send_byte(ConnId conn, unsigned char byte) override {
    log.push_back("byte " + std::to_string(conn) + " " + std::string(1, static_cast<char>(byte)));
  }
  void close(ConnId conn) override { log.push_back("close " + std::to_string(conn)); }
  bool peer_may_be(ConnId, int32_t) override { return true; }
  void bad_peer(ConnId conn, const std::string& reason) override {
    log.push_back("bad " + std::to_string(conn) + ": " + reason);
  }
  void rank_failed(int32_t rank, const std::string& reason) override {
    log.push_back("failed " + std::to_string(rank) + ": " + reason);
  }
  void job_aborted(int32_t rank, int32_t code) override {
    log.push_back("aborted " + std::to_string(rank) + " " + std::to_string(code));
  }
  void rank_connected(int32_t rank) override { log.push_back("connected " + std::to_string(rank)); }
  void hellos_in(std::vector<RankHello> h) override {
    hellos.push_back(std::move(h));
    log.push_back("hellos-in");
  }
  void barrier_in() override { log.push_back("barrier-in"); }
  void rank_finalized(int32_t rank) override { log.push_back("finalized " + std::to_string(rank)); }
};

Bytes hello(int32_t rank, const Bytes& addr) {
  Bytes out(pmgr::kHelloWordsSize);
  pmgr::encode_hello(out.data(), rank, static_cast<int32_t>(addr.size()), false, 0);
  out.insert(out.end(), addr.begin(), addr.end());
  return out;
}

struct RankServerTest : ::testing::Test {
  Sink sink;
  RankServer server{config(), sink};

  // Ranks 2 and 5 of a job of 8: the slot (12 bytes) follows the job.
  static RankServerConfig config() {
    RankServerConfig c;
    c.nprocs = 8;
    c.local_ranks = {5, 2};
    return c;
  }
  void feed(ConnId conn, const Bytes& b) { server.on_data(conn, b.data(), b.size(), 0); }
  void connect(ConnId conn, const Bytes& b) {
    server.on_open(conn, 0);
    feed(conn, b);
  }
  void both_in() {
    connect(1, hello(2, Bytes(20, 0xAB)));
    connect(2, hello(5, {7}));
    ASSERT_EQ(sink.hellos.size(), 1u);
    ASSERT_TRUE(server.deliver_reply(std::make_shared<const Bytes>(96, 0), 0));
    sink.log.clear();
  }
};

TEST_F(RankServerTest, ReportsItsOwnRanksOnceAndRefusesOthers) {
  connect(1, hello(2, Bytes(20, 0xAB)));
  connect(9, hello(3, {}));
  EXPECT_EQ(sink.log, (std::vector<std::string>{"connected 2", "bad 9: rank 3 does not run on this host",
                                                 "close 9"}));
  EXPECT_FALSE(server.deliver_reply(std::make_shared<const Bytes>(96, 0), 0));
  connect(2, hello(5, {7}));
  ASSERT_EQ(sink.hellos.size(), 1u);
  // In the configured order, with only the bytes a 12-byte slot can hold.
  EXPECT_EQ(sink.hellos[0], (std::vector<RankHello>{{5, 0, 0, {7}}, {2, 0, 0, Bytes(12, 0xAB)}}));
  EXPECT_TRUE(sink.sent.empty());
  EXPECT_TRUE(server.said_hello(5));
  EXPECT_FALSE(server.said_hello(3));

  const auto reply = std::make_shared<const Bytes>(96, 1);
  EXPECT_TRUE(server.deliver_reply(reply, 0));
  EXPECT_FALSE(server.deliver_reply(reply, 0));
  ASSERT_EQ(sink.sent.size(), 2u);
  EXPECT_EQ(sink.sent[0].second, reply);
  EXPECT_EQ(sink.sent[1].second, reply);
  EXPECT_EQ(sink.hellos.size(), 1u);
}

TEST_F(RankServerTest, BarrierWaitsForTheReleaseFromAbove) {
  both_in();
  EXPECT_FALSE(server.release_barrier());
  feed(1, {'b'});
  EXPECT_FALSE(server.release_barrier());
  feed(2, {'l', 'b'});
  EXPECT_EQ(sink.log, std::vector<std::string>{"barrier-in"});
  EXPECT_TRUE(server.release_barrier());
  EXPECT_EQ(sink.log, (std::vector<std::string>{"barrier-in", "byte 2 b", "byte 1 b"}));
  EXPECT_FALSE(server.release_barrier());
  sink.log.clear();
  feed(2, {'f'});
  EXPECT_EQ(sink.log, (std::vector<std::string>{"byte 2 f", "finalized 5"}));
  EXPECT_FALSE(server.all_finalized());
}

}  // namespace
}  // namespace zr
