/*
 * Drives the protocol engine with hand-made bytes and made-up clock values, so no socket or real
 * time is involved. A test opens a connection, feeds it a hello and then control bytes, and the
 * engine answers through a sink that writes its callbacks down as text. Comparing that log checks
 * both what the engine did and in which order. Connection numbers and ranks are kept apart on
 * purpose: most helpers put rank r on connection r + 1, while some tests shuffle them to show that
 * tables and replies follow rank order.
 */
#include "protocol_engine.hpp"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace zr {
namespace {

using Bytes = std::vector<unsigned char>;

// Every callback as one line of text, in order, so whole conversations can
// be compared; the buffers sent are kept for their contents and identity.
struct RecordingSink : EngineSink {
  std::vector<std::string> log;
  std::vector<std::pair<ConnId, SharedBytes>> sent;
  // Connections for which peer_may_be answers no, so a test can make the engine take a peer for an
  // impostor.
  std::set<ConnId> refused;
  // Records each identity question, so a test can check that a connection is not asked about
  // repeatedly.
  std::vector<ConnId> asked;

  // The log carries only the size. Holding on to the shared buffer lets tests check its bytes
  // later and see whether two ranks were given the same one.
  void send(ConnId conn, const SharedBytes& bytes) override {
    sent.emplace_back(conn, bytes);
    log.push_back("send " + std::to_string(conn) + " " + std::to_string(bytes->size()));
  }
  void send_byte(ConnId conn, unsigned char byte) override {
    log.push_back("byte " + std::to_string(conn) + " " + std::string(1, static_cast<char>(byte)));
  }
  void close(ConnId conn) override { log.push_back("close " + std::to_string(conn)); }
  bool peer_may_be(ConnId conn, int32_t) override {
    asked.push_back(conn);
    return refused.count(conn) == 0;
  }
  void bad_peer(ConnId conn, const std::string& reason) override {
    log.push_back("bad " + std::to_string(conn) + ": " + reason);
  }
  void rank_failed(int32_t rank, const std::string& reason) override {
    log.push_back("failed " + std::to_string(rank) + ": " + reason);
  }
  void job_aborted(int32_t rank, int32_t code) override {
    log.push_back("aborted " + std::to_string(rank) + " " + std::to_string(code));
  }
  void milestone(Milestone what, int32_t rank) override {
    // Indexed by the enum's numeric value, so the order here has to match the declaration of
    // Milestone.
    static const char* const names[] = {"connected", "all-hellos-in", "tables-sent",
                                        "barrier-released", "finalized"};
    log.push_back(std::string(names[static_cast<int>(what)]) + " " + std::to_string(rank));
  }

  // Matches on the start of a line, so "send" counts table sends to any connection but not the
  // "tables-sent" milestone.
  size_t count(const std::string& prefix) const {
    size_t k = 0;
    for (const std::string& line : log) k += line.compare(0, prefix.size(), prefix) == 0;
    return k;
  }
};

// Header fields and the host list's length travel most significant byte first: 9 becomes 0, 0, 0,
// 9.
void put_be(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(v >> shift));
}

// Pids and abort codes travel in the machine's own byte order, unlike the header fields, hence the
// plain memory copy.
void put_host(Bytes& out, int32_t v) {
  unsigned char b[4];
  memcpy(b, &v, 4);
  out.insert(out.end(), b, b + 4);
}

// Tests fill this by position, so the field order matters: {1, {}, 0, -1, 3} is rank 1 with no
// address, count 0, no pid and version 3. The defaults describe a well-formed hello.
struct Hello {
  int32_t rank = 0;
  Bytes addr;
  int32_t count = 0;
  int32_t pid = -1;  // sent when not -1
  uint32_t version = 2;
  int32_t addrlen = -2;  // overrides addr.size() when not -2
};

// Lays out a 16-byte header of version, rank, address length and count, then the address and, if
// given, the pid. A 7-byte address with a pid makes 16 + 7 + 4 = 27 bytes.
Bytes hello(const Hello& h) {
  Bytes out;
  put_be(out, h.version);
  put_be(out, static_cast<uint32_t>(h.rank));
  // The override lets the header lie about the length, such as announcing 100000 bytes when none
  // follow.
  put_be(out, static_cast<uint32_t>(h.addrlen != -2 ? h.addrlen : static_cast<int32_t>(h.addr.size())));
  put_be(out, static_cast<uint32_t>(h.count));
  out.insert(out.end(), h.addr.begin(), h.addr.end());
  if (h.pid != -1) put_host(out, h.pid);
  return out;
}

Bytes text(const char* s) { return Bytes(s, s + strlen(s)); }

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The engine reports into the sink for as long as it lives, so the sink is declared first and
// destroyed last. Tests that loop over cases assign a fresh RecordingSink into the same object and
// then start a new engine.
struct EngineTest : ::testing::Test {
  RecordingSink sink;
  std::unique_ptr<ProtocolEngine> engine;

  void start(EngineConfig cfg) { engine = std::make_unique<ProtocolEngine>(std::move(cfg), sink); }
  void feed(ConnId conn, const Bytes& b, int64_t now = 0) {
    engine->on_data(conn, b.data(), b.size(), now);
  }
  void connect(ConnId conn, const Bytes& b, int64_t now = 0) {
    engine->on_open(conn, now);
    feed(conn, b, now);
  }
  // A job of n ranks on connections 1..n, each with a 4-byte block.
  void start_job(int32_t n, EngineConfig cfg = {}) {
    // Overrides whatever nprocs the caller's config held. Clearing the log at the end means a test
    // sees only what happens after the tables went out; the buffers in sent stay.
    cfg.nprocs = n;
    start(cfg);
    for (int32_t r = 0; r < n; ++r) {
      connect(static_cast<ConnId>(r + 1), hello({r, Bytes(4, static_cast<unsigned char>(r))}));
    }
    ASSERT_EQ(sink.count("tables-sent"), 1u);
    sink.log.clear();
  }
};

// Without aggregation a slot is 12 bytes, so three ranks make 36. Rank 0's 20 bytes are cut to 12,
// rank 1's 5 bytes gain 7 zeros and rank 2's empty block is all zeros. Hellos arrive as ranks 2,
// 0, 1, yet the sends go to connections 5, 9, 7, which is rank order.
TEST_F(EngineTest, TableSlotsArePaddedOrCutAndOneBufferGoesToEveryRank) {
  EngineConfig cfg;
  cfg.nprocs = 3;
  start(cfg);
  Bytes long_block;
  for (int i = 0; i < 20; ++i) long_block.push_back(static_cast<unsigned char>(0xA0 + i));
  connect(7, hello({2, {}}));
  connect(5, hello({0, long_block}));
  EXPECT_EQ(sink.count("send"), 0u);
  EXPECT_EQ(engine->ranks_connected(), 2);
  connect(9, hello({1, {1, 2, 3, 4, 5}}));

  Bytes expected(long_block.begin(), long_block.begin() + 12);
  expected = cat(expected, {1, 2, 3, 4, 5, 0, 0, 0, 0, 0, 0, 0});
  expected.resize(36, 0);
  EXPECT_EQ(sink.log, (std::vector<std::string>{"connected 2", "connected 0", "connected 1",
                                                 "all-hellos-in -1", "send 5 36", "send 9 36",
                                                 "send 7 36", "tables-sent -1"}));
  ASSERT_EQ(sink.sent.size(), 3u);
  EXPECT_EQ(*sink.sent[0].second, expected);
  // Compares the pointers, not the contents: the table must be built once and shared, not copied
  // per rank.
  EXPECT_EQ(sink.sent[0].second, sink.sent[1].second);
  EXPECT_EQ(sink.sent[0].second, sink.sent[2].second);
  EXPECT_EQ(engine->rank_of(7), 2);
  EXPECT_EQ(engine->rank_of(9), 1);
  EXPECT_EQ(engine->reported_pid(0), 0);
}

TEST_F(EngineTest, AggregationCountSetsTheSlotSize) {
  struct Case {
    int32_t count;
    size_t slot;
  };
  // The slot is 8 bytes times count + 1, so 3 gives 32, and -1 gives an empty slot. An empty table
  // is still sent to both ranks, as the size check below requires.
  for (const Case& c : {Case{0, 8}, Case{1, 16}, Case{3, 32}, Case{-1, 0}}) {
    SCOPED_TRACE(c.count);
    RecordingSink fresh;
    EngineConfig cfg;
    cfg.nprocs = 2;
    cfg.aggregation = true;
    ProtocolEngine e(cfg, fresh);
    Bytes block(10, 0xEE);
    for (int32_t r = 0; r < 2; ++r) {
      Bytes b = hello({r, block, c.count});
      e.on_open(static_cast<ConnId>(r + 1), 0);
      e.on_data(static_cast<ConnId>(r + 1), b.data(), b.size(), 0);
    }
    ASSERT_EQ(fresh.sent.size(), 2u);
    Bytes slot(c.slot, 0);
    // A 10-byte block loses 2 bytes in an 8-byte slot and leaves 6 zeros in a 16-byte one.
    std::fill_n(slot.begin(), std::min<size_t>(c.slot, 10), 0xEE);
    EXPECT_EQ(*fresh.sent[0].second, cat(slot, slot));
  }
}

TEST_F(EngineTest, DebuggerTablesFollowTheAddressTable) {
  EngineConfig cfg;
  cfg.nprocs = 2;
  cfg.debugger_tables = true;
  cfg.rank_hosts = {"node-a", "b"};
  start(cfg);
  connect(1, hello({1, {9, 9}, 0, 4242}));
  connect(2, hello({0, {7}, 0, 77}));

  // Rank 0's slot comes first although rank 1 connected first, and the pids after it follow the
  // same order. The length 9 counts the 8 characters of "node-a b" and the closing NUL.
  Bytes expected = {7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  put_host(expected, 77);
  put_host(expected, 4242);
  put_be(expected, 9);
  expected = cat(expected, text("node-a b"));
  expected.push_back(0);
  ASSERT_EQ(sink.sent.size(), 2u);
  EXPECT_EQ(*sink.sent[0].second, expected);
  EXPECT_EQ(engine->reported_pid(0), 77);
  EXPECT_EQ(engine->reported_pid(1), 4242);
}

// One rank's whole conversation: hello, heartbeat, two barriers, then an
// abort (its code split anywhere) or a finalize followed by stray bytes.
TEST_F(EngineTest, BytesMayBeSplitAnywhere) {
  EngineConfig cfg;
  cfg.nprocs = 1;
  cfg.debugger_tables = true;
  cfg.rank_hosts = {"h"};
  const Bytes opening = cat(hello({0, {1, 2, 3, 4, 5, 6, 7}, 0, 31337}), text("lblb"));
  Bytes abort_tail = text("a");
  // A negative code too large for two bytes shows that all four, sign included, survive being
  // split.
  put_host(abort_tail, -70000);

  // In the second tail the bytes after "f" include a "z", which would be a fatal unknown byte from
  // a rank that had not finalized.
  for (const Bytes& tail : {abort_tail, text("flzb")}) {
    const Bytes stream = cat(opening, tail);
    // Replays the stream through a new engine, cutting it at the given ascending offsets; the last
    // call delivers what remains after the final cut.
    auto run = [&](const std::vector<size_t>& cuts) {
      RecordingSink s;
      ProtocolEngine e(cfg, s);
      e.on_open(3, 0);
      size_t from = 0;
      for (size_t cut : cuts) {
        e.on_data(3, stream.data() + from, cut - from, 0);
        from = cut;
      }
      e.on_data(3, stream.data() + from, stream.size() - from, 0);
      return s.log;
    };
    const std::vector<std::string> whole = run({});
    // The 22 bytes sent are one 12-byte slot, a 4-byte pid, a 4-byte length and "h" with its NUL.
    // The heartbeats leave no trace.
    std::vector<std::string> expected = {"connected 0", "all-hellos-in -1", "send 3 22",
                                         "tables-sent -1", "byte 3 b", "barrier-released -1",
                                         "byte 3 b", "barrier-released -1"};
    if (tail[0] == 'a') {
      expected.push_back("aborted 0 -70000");
    } else {
      expected.insert(expected.end(), {"byte 3 f", "finalized 0"});
    }
    EXPECT_EQ(whole, expected);

    std::vector<size_t> every;
    for (size_t cut = 1; cut < stream.size(); ++cut) {
      every.push_back(cut);
      EXPECT_EQ(run({cut}), whole) << "split at " << cut;
    }
    // With a cut at every offset, each call delivers a single byte.
    EXPECT_EQ(run(every), whole);
  }
}

// Rank 0 connects properly, connection 99 misbehaves, then the real rank 1 arrives. The bad peer
// must be reported once and closed without claiming a rank or failing the job, so that both
// genuine ranks still get their table.
TEST_F(EngineTest, BadPeersAreRefusedAndTheJobStillCompletes) {
  struct Case {
    const char* name;
    Bytes bytes;
    // What follows the bytes: nothing more, a close by the peer, or silence until the hello
    // deadline.
    enum { kNothing, kClose, kTimeout } then;
    const char* reason;
    bool aggregation = false;
    int32_t genuine_count = 0;
  };
  Bytes partial = hello({1, {1, 2}});
  // Ten bytes end inside the address length field, so not even the header is complete.
  partial.resize(10);
  // The first four bytes of "GET " read as a big-endian number give 1195725856. A count of
  // 134217727 makes a slot of 8 * 134217728 = 2^30 bytes, and two of them exceed the limit by
  // exactly one. The overflow and "count below" cases also differ from the job's count, so their
  // reasons show that the range is checked before agreement.
  const Case cases[] = {
      {"version", hello({1, {}, 0, -1, 3}), Case::kNothing, "version 3, expected 2"},
      {"garbage", text("GET / HTTP/1.0\r\n"), Case::kNothing, "version 1195725856, expected 2"},
      {"rank high", hello({7, {}}), Case::kNothing, "rank 7 outside 0..1"},
      {"rank negative", hello({-1, {}}), Case::kNothing, "rank -1 outside 0..1"},
      {"rank twice", hello({0, {}}), Case::kNothing, "rank 0 already connected"},
      {"impostor", hello({1, {}}), Case::kNothing, "not the process started as rank 1"},
      {"addrlen", hello({1, {}, 0, -1, 2, 100000}), Case::kNothing,
       "address length 100000 above the limit 65536"},
      {"addrlen negative", hello({1, {}, 0, -1, 2, -5}), Case::kNothing,
       "address length -5 is negative"},
      {"count off", hello({1, {}, 1}), Case::kNothing, "aggregation count 1 differs from the job's 0"},
      {"count on", hello({1, {}, 0}), Case::kNothing, "aggregation count 0 differs from the job's 1",
       true, 1},
      {"count below", hello({1, {}, -2}), Case::kNothing, "aggregation count -2 below -1", true, 1},
      {"table overflow", hello({1, {}, 0x7fffffff}), Case::kNothing,
       "aggregation count 2147483647 makes the address table of 2 ranks larger than 2147483647 "
       "bytes",
       true},
      {"table overflow 2", hello({1, {}, 134217727}), Case::kNothing,
       "aggregation count 134217727 makes the address table of 2 ranks larger than 2147483647 "
       "bytes",
       true},
      {"close at once", {}, Case::kClose, "connection closed before its hello"},
      {"close mid hello", partial, Case::kClose, "connection closed before its hello"},
      {"silent", partial, Case::kTimeout, "no hello within 10 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink = RecordingSink();
    if (std::string(c.name) == "impostor") sink.refused = {99};
    EngineConfig cfg;
    cfg.nprocs = 2;
    cfg.aggregation = c.aggregation;
    cfg.hello_timeout_ms = 10000;
    start(cfg);
    connect(1, hello({0, {5}, c.genuine_count}));
    connect(99, c.bytes, 0);
    if (c.then == Case::kClose) engine->on_close(99, 6);
    if (c.then == Case::kTimeout) {
      // The hello limit is inclusive: a peer opened at 0 is still tolerated at 9999 and dropped at
      // 10000.
      EXPECT_EQ(engine->next_deadline_ms(), 10000);
      engine->on_tick(9999);
      EXPECT_EQ(sink.count("bad"), 0u);
      engine->on_tick(10000);
    }
    const std::string bad = std::string("bad 99: ") + c.reason;
    auto at = std::find(sink.log.begin(), sink.log.end(), bad);
    ASSERT_NE(at, sink.log.end()) << testing::PrintToString(sink.log);
    // The close must directly follow the report, with no other callback between them.
    ASSERT_NE(at + 1, sink.log.end());
    EXPECT_EQ(at[1], "close 99");
    EXPECT_EQ(sink.count("bad"), 1u);
    EXPECT_EQ(engine->rank_of(99), -1);
    engine->on_close(99, 7);  // the owner's own close must not be reported again
    // The real rank 1 comes after the bad peer is gone, and its success proves that the slot was
    // never taken.
    connect(2, hello({1, {6}, c.genuine_count}), 10005);
    EXPECT_EQ(sink.count("send"), 2u);
    EXPECT_EQ(sink.count("failed"), 0u);
    EXPECT_EQ(sink.count("bad"), 1u);
    EXPECT_LE(std::count(sink.asked.begin(), sink.asked.end(), 99), 1);
  }
}

TEST_F(EngineTest, FirstHelloToCompleteClaimsTheRank) {
  EngineConfig cfg;
  cfg.nprocs = 2;
  start(cfg);
  connect(1, hello({0, {}}));
  const Bytes stalled = hello({1, {1, 2, 3}});
  connect(50, Bytes(stalled.begin(), stalled.end() - 1));  // names rank 1, then stalls
  connect(2, hello({1, {4, 5, 6}}));
  ASSERT_EQ(sink.count("send"), 2u);
  // Byte 12 opens rank 1's slot. It holds 4 from connection 2, not 1 from the stalled hello.
  EXPECT_EQ((*sink.sent[0].second)[12], 4);
  feed(50, {3});
  EXPECT_EQ(sink.log.back(), "close 50");
  EXPECT_EQ(sink.log[sink.log.size() - 2], "bad 50: rank 1 already connected");
  EXPECT_EQ(engine->rank_of(2), 1);
}

TEST_F(EngineTest, BarrierReleasesOnlyWhenEveryRankEntered) {
  start_job(3);
  feed(1, text("b"));
  feed(3, text("lb"));
  EXPECT_TRUE(sink.log.empty());
  feed(2, text("b"));
  // The release goes out in rank order, not in order of entry, and the heartbeat on connection 3
  // gets no reply.
  EXPECT_EQ(sink.log, (std::vector<std::string>{"byte 1 b", "byte 2 b", "byte 3 b",
                                                 "barrier-released -1"}));
  sink.log.clear();
  // A second barrier starts afresh; entering twice before release is fatal.
  feed(2, text("b"));
  feed(2, text("b"));
  EXPECT_EQ(sink.log, (std::vector<std::string>{"failed 1: entered a barrier twice"}));
}

TEST_F(EngineTest, FinalizeIsAcknowledgedAndLaterBytesIgnored) {
  start_job(2);
  feed(2, text("fzz"));
  EXPECT_EQ(sink.log, (std::vector<std::string>{"byte 2 f", "finalized 1"}));
  EXPECT_FALSE(engine->all_finalized());
  // A close after finalizing is a normal departure and must not count as a failure.
  engine->on_close(2, 0);
  feed(1, text("f"));
  EXPECT_EQ(engine->ranks_finalized(), 2);
  EXPECT_TRUE(engine->all_finalized());
  engine->on_close(1, 0);
  EXPECT_EQ(sink.count("failed"), 0u);
}

// The first failure is the last thing the engine reports. Afterwards data, closes, new connections
// and ticks are swallowed, and no deadline remains that could wake the owner.
TEST_F(EngineTest, ProtocolErrorsEndTheJobOnce) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool close;
    const char* expected;
  };
  const Case cases[] = {
      {"unknown byte", text("lz"), false, "failed 1: sent an unknown control byte 0x7a"},
      {"high byte", {0xff}, false, "failed 1: sent an unknown control byte 0xff"},
      {"close", text("l"), true, "failed 1: closed its connection before finalizing"},
      {"close in abort code", {'a', 1, 2}, true, "failed 1: closed its connection before finalizing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink = RecordingSink();
    start_job(3);
    feed(2, c.bytes);
    if (c.close) engine->on_close(2, 0);
    EXPECT_EQ(sink.log, std::vector<std::string>{c.expected});
    // The owner is ending the job; whatever still arrives changes nothing.
    feed(1, text("b?f"));
    engine->on_close(3, 0);
    engine->on_open(40, 0);
    feed(40, hello({0, {}}));
    engine->on_tick(1000000);
    EXPECT_EQ(sink.log.size(), 1u);
    EXPECT_EQ(engine->next_deadline_ms(), -1);
  }
}

TEST_F(EngineTest, RankSilentPastTheLimitEndsTheJob) {
  EngineConfig cfg;
  cfg.nprocs = 3;
  cfg.silence_limit_ms = 5000;
  start(cfg);
  EXPECT_EQ(engine->next_deadline_ms(), -1);
  connect(1, hello({0, {}}), 0);
  connect(2, hello({1, {}}), 50);
  // Tables out at 100; a finalized rank may stay quiet from then on.
  connect(3, cat(hello({2, {}}), text("f")), 100);
  // Silence is counted from the tables at 100 and must exceed the limit: 100 + 5000 is still
  // allowed, 5101 is not. Rank 2 last spoke at 100 too, so the tick at 5101 would fail it had it
  // not finalized.
  EXPECT_EQ(engine->next_deadline_ms(), 5101);
  feed(1, text("l"), 3000);
  engine->on_tick(5100);
  EXPECT_EQ(sink.count("failed"), 0u);
  feed(2, text("l"), 4000);
  engine->on_tick(5101);  // nobody is due yet: the next check follows rank 0
  EXPECT_EQ(sink.count("failed"), 0u);
  // Rank 0 spoke at 3000 and is due at 8001, ahead of rank 1, which spoke at 4000 and is due at
  // 9001.
  EXPECT_EQ(engine->next_deadline_ms(), 8001);
  engine->on_tick(8001);
  EXPECT_EQ(sink.log.back(), "failed 0: silent for more than 5 s");
  EXPECT_EQ(sink.count("failed"), 1u);
}

TEST_F(EngineTest, NoSilenceCheckBeforeTheTablesGoOut) {
  EngineConfig cfg;
  cfg.nprocs = 2;
  cfg.silence_limit_ms = 1500;
  start(cfg);
  connect(1, hello({0, {}}), 0);
  engine->on_tick(100000);
  EXPECT_EQ(sink.count("failed"), 0u);
  connect(2, hello({1, {}}), 100000);
  // Rank 0 last spoke at 0, but its silence counts from the tables at 100000, so 101501 is the
  // first moment past the limit. Both ranks are overdue then, and only rank 0 is reported.
  engine->on_tick(101501);
  EXPECT_EQ(sink.log.back(), "failed 0: silent for more than 1.5 s");
}

TEST_F(EngineTest, ControlBytesBeforeTheTableEndTheJob) {
  // A waiting client cannot speak: an early "f" must not finalize a rank
  // that never got its table.
  EngineConfig cfg;
  cfg.nprocs = 2;
  start(cfg);
  connect(1, cat(hello({0, {}}), text("f")));
  EXPECT_EQ(sink.log.back(), "failed 0: sent control byte 0x66 before its table");
  EXPECT_EQ(engine->ranks_finalized(), 0);
  // The last missing hello no longer triggers the tables, because the job has already failed.
  connect(2, hello({1, {}}));
  EXPECT_EQ(sink.count("tables-sent"), 0u);
}

}  // namespace
}  // namespace zr
