/*
 * Checks that a job's address table can be assembled from hellos gathered host by host. The first
 * test feeds the same hello bytes to one ProtocolEngine and to a RankServer per host, passes each
 * server's batch to JobAssembly, and demands the same reply byte for byte. The second hands
 * JobAssembly batches that it must refuse whole, each with its exact message. The last needs the
 * finished table before it enters barriers, because a barrier is refused until then.
 */
#include "job_assembly.hpp"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "protocol_engine.hpp"
#include "rank_server.hpp"
#include "wire_format.hpp"

namespace zr {
namespace {

using Bytes = std::vector<unsigned char>;

// Hands out whatever the server reports; refuses nothing.
struct QuietSink : EngineSink, RankServerSink {
  // Overwritten by each send, so it ends up holding the last reply the engine sent; it stays null
  // while nothing was sent.
  SharedBytes table;
  std::vector<RankHello> hellos;
  void send(ConnId, const SharedBytes& bytes) override { table = bytes; }
  void send_byte(ConnId, unsigned char) override {}
  void close(ConnId) override {}
  bool peer_may_be(ConnId, int32_t) override { return true; }
  void bad_peer(ConnId, const std::string& reason) override { ADD_FAILURE() << reason; }
  void rank_failed(int32_t, const std::string& reason) override { ADD_FAILURE() << reason; }
  void job_aborted(int32_t, int32_t) override {}
  void milestone(Milestone, int32_t) override {}
  void rank_connected(int32_t) override {}
  void hellos_in(std::vector<RankHello> h) override { hellos = std::move(h); }
  void barrier_in() override {}
  void rank_finalized(int32_t) override {}
};

// A hello with aggregation count 1 and a process id, as debugger tables want.
Bytes hello(int32_t rank) {
  Bytes out(pmgr::kHelloWordsSize);
  // Length and filler both depend on the rank: rank 0 gives 5 bytes of 0x10, rank 7 gives 26 bytes
  // of 0x17. A block put in another rank's slot, or cut short, therefore changes the table.
  const Bytes addr(5 + static_cast<size_t>(rank) * 3, static_cast<unsigned char>(0x10 + rank));
  pmgr::encode_hello(out.data(), rank, static_cast<int32_t>(addr.size()), true, 1);
  out.insert(out.end(), addr.begin(), addr.end());
  const int32_t pid = 1000 + rank;
  // The pid follows the address block as four bytes in the machine's own order.
  out.insert(out.end(), reinterpret_cast<const unsigned char*>(&pid),
             reinterpret_cast<const unsigned char*>(&pid) + 4);
  return out;
}

TEST(JobAssembly, ThreeHostsBuildTheSingleHostTable) {
  constexpr int32_t n = 8;
  const std::vector<std::string> names = {"a", "bb", "a", "c", "bb", "a", "c", "c"};
  // The ranks of each host, which must agree with names and with rank_host_index below: ranks 4
  // and 1 are both on "bb", index 1. Host 1 lists its ranks out of order on purpose of the check
  // that arrival order plays no part.
  const std::vector<std::vector<int32_t>> hosts = {{0, 2, 5}, {4, 1}, {3, 6, 7}};

  QuietSink single;
  EngineConfig ec;
  ec.nprocs = n;
  ec.debugger_tables = ec.aggregation = true;
  ec.rank_hosts = names;
  ProtocolEngine engine(ec, single);
  // Highest rank first, while the hosts below send theirs in another order; the tables can only
  // match if each is laid out by rank.
  for (int32_t r = n - 1; r >= 0; --r) {
    const Bytes b = hello(r);
    engine.on_open(static_cast<ConnId>(r), 0);
    engine.on_data(static_cast<ConnId>(r), b.data(), b.size(), 0);
  }
  ASSERT_NE(single.table, nullptr);

  JobAssemblyConfig ac;
  ac.nprocs = n;
  ac.debugger_tables = ac.aggregation = true;
  ac.rank_hosts = names;
  ac.hosts = 3;
  ac.rank_host_index = {0, 1, 0, 2, 1, 0, 2, 2};
  JobAssembly job(ac);
  // The hosts report out of order too, and the job must stay incomplete before each of the three
  // batches.
  for (int32_t h : {2, 0, 1}) {
    EXPECT_FALSE(job.complete());
    // A new sink for each host, so its hellos can only be those of this host's ranks.
    QuietSink host;
    RankServerConfig sc;
    sc.nprocs = n;
    sc.local_ranks = hosts[static_cast<size_t>(h)];
    sc.debugger_tables = sc.aggregation = true;
    RankServer server(sc, host);
    for (int32_t r : sc.local_ranks) {
      const Bytes b = hello(r);
      server.on_open(static_cast<ConnId>(r), 0);
      server.on_data(static_cast<ConnId>(r), b.data(), b.size(), 0);
    }
    // By now the server has seen the last of its local ranks and must have handed all of them on
    // in one batch.
    ASSERT_EQ(host.hellos.size(), sc.local_ranks.size());
    EXPECT_EQ(job.add_hellos(h, std::move(host.hellos)), "");
  }
  ASSERT_TRUE(job.complete());
  // Compares the bytes, not the pointers.
  EXPECT_EQ(*job.reply(), *single.table);
  EXPECT_EQ(job.reported_pid(6), 1006);
}

TEST(JobAssembly, RefusesHellosThatCannotMakeOneTable) {
  // Batches are handed over in order. In each RankHello the first value is the rank, the second
  // its aggregation count and the last its address block.
  struct Batch {
    int32_t host;
    std::vector<RankHello> hellos;
  };
  struct Case {
    const char* name;
    bool aggregation;
    std::vector<Batch> batches;  // all but the last are taken
    const char* error;
  };
  // Taken without error where aggregation is on; it fixes the job's count at 1, which a later
  // batch from host 1 has to match.
  const std::vector<RankHello> host0 = {{0, 1, 0, {}}, {1, 1, 0, {}}};
  const Case cases[] = {
      {"count across hosts", true, {{0, host0}, {1, {{2, 0, 0, {}}}}},
       "rank 2: aggregation count 0 differs from the job's 1"},
      {"count within a batch", true, {{1, {{2, 3, 0, {}}, {3, 1, 0, {}}}}},
       "rank 3: aggregation count 1 differs from the job's 3"},
      {"count on without aggregation", false, {{1, {{3, 1, 0, {}}}}},
       "rank 3: aggregation count 1 differs from the job's 0"},
      {"count below", true, {{1, {{2, -2, 0, {}}}}}, "rank 2: aggregation count -2 below -1"},
      {"table too large", true, {{1, {{2, 0x7fffffff, 0, {}}}}},
       "rank 2: aggregation count 2147483647 makes the address table of 4 ranks larger than "
       "2147483647 bytes"},
      {"block over the slot", false, {{1, {{3, 0, 0, Bytes(13, 1)}}}},
       "rank 3: address block of 13 bytes is larger than its slot of 12"},
      {"rank outside", false, {{1, {{4, 0, 0, {}}}}}, "rank 4 outside 0..3"},
      {"wrong host", false, {{1, {{0, 0, 0, {}}}}}, "rank 0 does not run on host 1"},
      {"rank twice", false, {{1, {{2, 0, 0, {}}, {2, 0, 0, {}}}}}, "rank 2 said hello twice"},
      {"host twice", true, {{0, host0}, {0, host0}}, "host 0 sent its hellos twice"},
      {"host outside", false, {{2, {}}}, "host 2 outside 0..1"},
      {"rank missing", true, {{0, host0}, {1, {{3, 1, 0, {}}}}}, "no hello from rank 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobAssemblyConfig cfg;
    cfg.nprocs = 4;
    cfg.aggregation = c.aggregation;
    cfg.hosts = 2;
    // Ranks 0 and 1 run on host 0, ranks 2 and 3 on host 1, so rank 0 in a batch from host 1 is
    // refused.
    cfg.rank_host_index = {0, 0, 1, 1};
    JobAssembly job(cfg);
    for (size_t i = 0; i + 1 < c.batches.size(); ++i) {
      ASSERT_EQ(job.add_hellos(c.batches[i].host, c.batches[i].hellos), "");
    }
    // Taken after the good batches: 2 once host0 is in, 0 where the refused batch is the first. In
    // "rank twice" the first hello of rank 2 is fine by itself, yet it must not be counted either.
    const int32_t in = job.ranks_in();
    EXPECT_EQ(job.add_hellos(c.batches.back().host, c.batches.back().hellos), c.error);
    EXPECT_FALSE(job.complete());
    EXPECT_EQ(job.ranks_in(), in);  // a refused batch leaves nothing behind
  }
}

TEST(JobAssembly, BarrierWaitsForEveryHostAndStartsAfresh) {
  JobAssemblyConfig cfg;
  cfg.nprocs = 3;
  cfg.hosts = 3;
  JobAssembly job(cfg);
  std::string error;
  // This refused entry must not be remembered, or host 0 would count as entering twice in the
  // first round below.
  EXPECT_FALSE(job.barrier_in(0, &error));
  EXPECT_EQ(error, "host 0 entered a barrier before the table");
  for (int32_t h = 0; h < 3; ++h) ASSERT_EQ(job.add_hellos(h, {{h, 0, 0, {}}}), "");
  ASSERT_TRUE(job.complete());
  // Three ranks with empty blocks still take a full slot of 12 bytes each: 3 * 12 = 36.
  EXPECT_EQ(job.reply()->size(), 36u);
  // The second round passes only if the release of the first forgot which hosts had entered.
  for (int round = 0; round < 2; ++round) {
    error.clear();
    // False means either "still waiting" or "refused"; only the error text tells them apart, hence
    // the check that it is empty.
    EXPECT_FALSE(job.barrier_in(2, &error));
    EXPECT_FALSE(job.barrier_in(0, &error));
    EXPECT_EQ(error, "");
    EXPECT_TRUE(job.barrier_in(1, &error));
  }
  // The first entry opens a third barrier and is fine; the second comes before hosts 0 and 2 and
  // is refused.
  EXPECT_FALSE(job.barrier_in(1, &error));
  EXPECT_FALSE(job.barrier_in(1, &error));
  EXPECT_EQ(error, "host 1 entered a barrier twice");
}

}  // namespace
}  // namespace zr
