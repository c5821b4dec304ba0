// --map-by and --ppn: which host each rank goes to, what SMP_ID and
// SMP_PROCESS it is told, the PMI_process_mapping that follows, and the
// per-host counts the descriptor check uses.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "placement.hpp"
#include "pmi1_process_mapping.hpp"

namespace zr {
namespace {

// Every rank as "host/smp_id/smp_process", space separated.
std::string layout(const Placement& p) {
  std::string out;
  for (size_t r = 0; r < p.rank_host.size(); ++r) {
    if (r > 0) out += ' ';
    out += p.host_names.at(static_cast<size_t>(p.rank_host[r])) + "/" +
           std::to_string(p.smp_id.at(r)) + "/" + std::to_string(p.smp_process.at(r));
  }
  return out;
}

struct Case {
  const char* name;
  int32_t np;
  std::vector<HostSlots> hosts;
  Mapping mapping;
  const char* ranks;
  const char* process_mapping;
};

const Mapping kSlot{MapBy::kSlot, 0, {}};
const Mapping kNode{MapBy::kNode, 0, {}};
Mapping ppn(int32_t n, MapBy by = MapBy::kSlot) { return {by, n, {}}; }

TEST(RankMapping, TableOfCases) {
  const Case cases[] = {
      {"slot fills each entry", 4, {{"a", 2}, {"b", 2}}, kSlot, "a/0/2 a/1/2 b/0/2 b/1/2",
       "(vector,(0,2,2))"},
      {"node deals round robin", 4, {{"a", 2}, {"b", 2}}, kNode, "a/0/2 b/0/2 a/1/2 b/1/2",
       "(vector,(0,2,1),(0,2,1))"},
      {"node skips a full host", 5, {{"a", 1}, {"b", 3}}, kNode,
       "a/0/2 b/0/3 b/1/3 b/2/3 a/1/2", "(vector,(0,1,1),(1,1,3),(0,1,1))"},
      {"node starts over when every slot is taken", 5, {{"a", 1}, {"b", 1}}, kNode,
       "a/0/3 b/0/2 a/1/3 b/1/2 a/2/3", "(vector,(0,2,1),(0,2,1),(0,1,1))"},
      {"node sees a host named twice once", 4, {{"a", 1}, {"b", 1}, {"a", 1}}, kNode,
       "a/0/3 b/0/1 a/1/3 a/2/3", "(vector,(0,2,1),(0,1,2))"},
      {"node without a host list", 3, {}, kNode, "me/0/3 me/1/3 me/2/3", "(vector,(0,1,3))"},
      {"ppn overrides slots", 6, {{"a", 1}, {"b", 8}, {"c", 1}}, ppn(2),
       "a/0/2 a/1/2 b/0/2 b/1/2 c/0/2 c/1/2", "(vector,(0,3,2))"},
      {"ppn fewer ranks than hosts x ppn", 3, {{"a", 4}, {"b", 4}}, ppn(2),
       "a/0/2 a/1/2 b/0/1", "(vector,(0,1,2),(1,1,1))"},
      {"ppn wraps around", 5, {{"a", 1}, {"b", 1}}, ppn(2), "a/0/3 a/1/3 b/0/2 b/1/2 a/2/3",
       "(vector,(0,2,2),(0,1,1))"},
      {"ppn with a host named twice", 4, {{"a", 1}, {"a", 1}, {"b", 1}}, ppn(2),
       "a/0/2 a/1/2 b/0/2 b/1/2", "(vector,(0,2,2))"},
      {"ppn and node", 5, {{"a", 9}, {"b", 9}}, ppn(2, MapBy::kNode),
       "a/0/3 b/0/2 a/1/3 b/1/2 a/2/3", "(vector,(0,2,1),(0,2,1),(0,1,1))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Placement p = place_ranks(c.np, c.hosts, "me", c.mapping);
    EXPECT_EQ(layout(p), c.ranks);
    EXPECT_EQ(pmi1_process_mapping(p.rank_host), c.process_mapping);
  }
}

// The descriptor check counts ranks per host without placing them: the
// counts must be the placement's under every mapping.
TEST(RankMapping, CountsMatchThePlacement) {
  const std::vector<std::vector<HostSlots>> lists = {
      {},
      {{"a", 4}, {"b", 4}},
      {{"a", 1}, {"b", 3}},
      {{"b", 1}, {"a", 1}, {"b", 1}},
      {{"a", 3}, {"b", 5}, {"c", 1}, {"a", 2}},
  };
  const Mapping mappings[] = {kSlot, kNode, ppn(1), ppn(3), ppn(2, MapBy::kNode)};
  for (const Mapping& m : mappings) {
    for (const std::vector<HostSlots>& hosts : lists) {
      for (int32_t np : {1, 2, 3, 5, 7, 8, 9, 14, 100, 1001}) {
        const Placement p = place_ranks(np, hosts, "me", m);
        std::vector<int64_t> expected(p.host_names.size(), 0);
        for (int h : p.rank_host) ++expected[static_cast<size_t>(h)];
        const std::vector<HostShare> shares = ranks_per_host(np, hosts, "me", m);
        ASSERT_EQ(shares.size(), expected.size());
        for (size_t h = 0; h < shares.size(); ++h) {
          EXPECT_EQ(shares[h].host, p.host_names[h]);
          EXPECT_EQ(shares[h].ranks, expected[h])
              << "np " << np << ", by " << (m.by == MapBy::kNode ? "node" : "slot") << ", ppn "
              << m.ppn << ", host " << shares[h].host;
        }
      }
    }
  }
  // Counted, not placed, for the largest job with one huge host too.
  const std::vector<HostShare> big =
      ranks_per_host(2147483647, {{"a", 2147483647}, {"b", 2}}, "me", kNode);
  ASSERT_EQ(big.size(), 2u);
  EXPECT_EQ(big[1].ranks, 2);
  EXPECT_EQ(big[0].ranks + big[1].ranks, int64_t{2147483647});
}

}  // namespace
}  // namespace zr
