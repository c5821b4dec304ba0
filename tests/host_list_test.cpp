#include "host_list.hpp"
#include "placement.hpp"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zr {
namespace {

std::string show(const std::vector<HostSlots>& hosts) {
  std::string s;
  for (const HostSlots& h : hosts) {
    s += (s.empty() ? "" : ",") + h.host + ":" + std::to_string(h.slots);
  }
  return s;
}

TEST(ParseHostList, Accepted) {
  struct Case {
    const char* text;
    const char* parsed;
  };
  const Case cases[] = {
      {"h1", "h1:1"},
      {"h1,h2:4,h3", "h1:1,h2:4,h3:1"},
      {" h1 , h2:2 ", "h1:1,h2:2"},
      {"10.0.0.1:3", "10.0.0.1:3"},
      {"a,a:2", "a:1,a:2"},  // kept as given; placement merges them
      {"big:2147483647", "big:2147483647"},
  };
  for (const Case& c : cases) {
    std::vector<HostSlots> out;
    std::string error;
    ASSERT_TRUE(parse_host_list(c.text, &out, &error)) << c.text << error;
    EXPECT_EQ(show(out), c.parsed) << c.text;
  }
}

TEST(ParseHostList, Rejected) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "empty host list"},
      {" ", "empty host list"},
      {"a,", "empty entry in host list 'a,'"},
      {",a", "empty entry in host list ',a'"},
      {":4", "empty host name in ':4'"},
      {"a:0", "slot count of 'a' is not a positive integer: '0'"},
      {"a:-1", "slot count of 'a' is not a positive integer: '-1'"},
      {"a:x", "slot count of 'a' is not a positive integer: 'x'"},
      {"a:", "slot count of 'a' is not a positive integer: ''"},
      {"a:2:3", "slot count of 'a' is not a positive integer: '2:3'"},
      {"a:2147483648",
       "slot count of 'a' is not a positive integer: '2147483648'"},
      {"a b:2", "bad host name 'a b'"},
      // A remote shell would take these for options.
      {"-oProxyCommand=x", "bad host name '-oProxyCommand=x': begins with '-'"},
      {"a,-b:2", "bad host name '-b': begins with '-'"},
  };
  for (const Case& c : cases) {
    std::vector<HostSlots> out{{"untouched", 1}};
    std::string error;
    EXPECT_FALSE(parse_host_list(c.text, &out, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    EXPECT_EQ(show(out), "untouched:1") << c.text;
  }
}

TEST(ParseHostfile, CommentsBlanksAndCrlf) {
  std::istringstream in(
      "# the cluster\n"
      "\n"
      "  node1:2   \n"
      "\tnode2 # spare\r\n"
      "node3:1#x\n"
      "   # indented comment\n"
      "node5 slots=4\n"
      "node6\tslots=2  # spare\n"
      "node4");  // no final newline
  std::vector<HostSlots> out;
  std::string error;
  ASSERT_TRUE(parse_hostfile(in, &out, &error)) << error;
  EXPECT_EQ(show(out), "node1:2,node2:1,node3:1,node5:4,node6:2,node4:1");
}

TEST(ParseHostfile, ErrorsNameTheLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"a\n\nb:0\n", "line 3: slot count of 'b' is not a positive integer: '0'"},
      {"# only\n\n", "no hosts"},
      {"", "no hosts"},
      {"a b\n", "line 1: unknown field 'b' after 'a' (expected slots=N or max_slots=N)"},
      {"a\n:2\n", "line 2: empty host name in ':2'"},
      {"-a slots=2\n", "line 1: bad host name '-a': begins with '-'"},
      {"a slots=0\n", "line 1: slot count of 'a' is not a positive integer: '0'"},
      {"a slots=\n", "line 1: slot count of 'a' is not a positive integer: ''"},
      {"a slots=2 x\n", "line 1: unknown field 'x' after 'a' (expected slots=N or max_slots=N)"},
      {"a:2 slots=3\n", "line 1: slots of 'a' given twice"},
      {"a slots=2 slots=3\n", "line 1: slots of 'a' given twice"},
      {"a max_slots=2 max_slots=3\n", "line 1: max_slots of 'a' given twice"},
      {"a max_slots=0\n", "line 1: max_slots of 'a' is not a positive integer: '0'"},
      {"a slots=3 max_slots=2\n", "line 1: slots=3 of 'a' is more than its max_slots=2"},
      {"a:3 max_slots=2\n", "line 1: slots=3 of 'a' is more than its max_slots=2"},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.text);
    std::vector<HostSlots> out;
    std::string error;
    EXPECT_FALSE(parse_hostfile(in, &out, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

// Open MPI's host files give a ceiling beside the slots; alone it is the
// slot count too.
TEST(ParseHostfile, MaxSlots) {
  std::istringstream in(
      "a slots=2 max_slots=4\n"
      "b max_slots=3 slots=1\n"
      "c max_slots=2\n"
      "d:2 max_slots=2\n"
      "e slots=5\n");
  std::vector<HostSlots> out;
  std::string error;
  ASSERT_TRUE(parse_hostfile(in, &out, &error)) << error;
  std::string shown;
  for (const HostSlots& h : out) {
    shown += h.host + ":" + std::to_string(h.slots) + "/" + std::to_string(h.max_slots) + " ";
  }
  EXPECT_EQ(shown, "a:2/4 b:1/3 c:2/2 d:2/2 e:5/0 ");
}

// Rank r's host name, SMP id and SMP process count as "host/id/count".
std::vector<std::string> layout(const Placement& p) {
  std::vector<std::string> out;
  for (size_t r = 0; r < p.rank_host.size(); ++r) {
    out.push_back(p.host_names.at(p.rank_host[r]) + "/" +
                  std::to_string(p.smp_id.at(r)) + "/" +
                  std::to_string(p.smp_process.at(r)));
  }
  return out;
}

TEST(PlaceRanks, BlockWiseBySlotsThenAroundAgain) {
  struct Case {
    int32_t np;
    std::vector<HostSlots> hosts;
    std::vector<std::string> ranks;
    std::vector<std::string> host_names;
  };
  const Case cases[] = {
      {3, {}, {"me/0/3", "me/1/3", "me/2/3"}, {"me"}},
      {3, {{"a", 4}, {"b", 4}}, {"a/0/3", "a/1/3", "a/2/3"}, {"a", "b"}},
      {5,
       {{"a", 2}, {"b", 1}},
       {"a/0/4", "a/1/4", "b/0/1", "a/2/4", "a/3/4"},
       {"a", "b"}},
      {7,
       {{"a", 2}, {"b", 1}},
       {"a/0/5", "a/1/5", "b/0/2", "a/2/5", "a/3/5", "b/1/2", "a/4/5"},
       {"a", "b"}},
      // The same host twice counts as one host for the SMP values.
      {4,
       {{"b", 1}, {"a", 1}, {"b", 1}},
       {"b/0/3", "a/0/1", "b/1/3", "b/2/3"},
       {"b", "a"}},
      {1, {{"a", 2147483647}}, {"a/0/1"}, {"a"}},
  };
  for (const Case& c : cases) {
    const Placement p = place_ranks(c.np, c.hosts, "me");
    EXPECT_EQ(layout(p), c.ranks) << c.np << " on " << show(c.hosts);
    EXPECT_EQ(p.host_names, c.host_names);
  }
}

TEST(PlaceRanks, ShareCountsMatchThePlacement) {
  const std::vector<std::vector<HostSlots>> lists = {
      {},
      {{"a", 4}, {"b", 4}},
      {{"a", 2}, {"b", 1}},
      {{"b", 1}, {"a", 1}, {"b", 1}},
      {{"a", 3}, {"b", 5}, {"c", 1}, {"a", 2}},
  };
  for (const std::vector<HostSlots>& hosts : lists) {
    for (int32_t np : {1, 2, 3, 7, 8, 9, 100, 1001}) {
      const Placement p = place_ranks(np, hosts, "me");
      std::vector<HostShare> expected;
      for (const std::string& name : p.host_names) expected.push_back({name, 0});
      for (int h : p.rank_host) ++expected[h].ranks;
      const std::vector<HostShare> shares = ranks_per_host(np, hosts, "me");
      ASSERT_EQ(shares.size(), expected.size()) << np << " on " << show(hosts);
      for (size_t h = 0; h < shares.size(); ++h) {
        EXPECT_EQ(shares[h].host, expected[h].host);
        EXPECT_EQ(shares[h].ranks, expected[h].ranks) << np << " on " << show(hosts);
      }
    }
  }
  // Counted, not placed: the largest job costs nothing per rank.
  const std::vector<HostShare> big = ranks_per_host(2147483647, {{"a", 1}, {"b", 2}}, "me");
  ASSERT_EQ(big.size(), 2u);
  EXPECT_EQ(big[0].ranks + big[1].ranks, int64_t{2147483647});
}

TEST(PlaceRanks, LargeJobOnManyHosts) {
  std::vector<HostSlots> hosts;
  for (int h = 0; h < 3; ++h) hosts.push_back({"h" + std::to_string(h), 16});
  const Placement p = place_ranks(1024, hosts, "me");
  ASSERT_EQ(p.rank_host.size(), 1024u);
  // 1024 = 21 rounds of 48 + 16: the first host gets one more block.
  std::vector<int> seen(3, 0);
  for (int32_t r = 0; r < 1024; ++r) {
    const int h = p.rank_host[r];
    EXPECT_EQ(h, (r % 48) / 16) << r;
    EXPECT_EQ(p.smp_id[r], seen[h]++) << r;
  }
  EXPECT_EQ(seen, (std::vector<int>{352, 336, 336}));
  for (int32_t r = 0; r < 1024; ++r) {
    EXPECT_EQ(p.smp_process[r], seen[p.rank_host[r]]) << r;
  }
}

}  // namespace
}  // namespace zr
