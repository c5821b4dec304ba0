/*
 * Checks two pieces of bookkeeping on plain values: the rank-to-host map, packed into runs and
 * spelled out as the lists each host gives its ranks, and the merge of the hosts' fence blocks.
 * Runs are expanded back into the host list they came from, so both directions must agree.
 * Malformed input must yield an exact error text.
 */
#include "pmix_job_map.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pmix_fence_merge.hpp"

namespace zr {
namespace {

TEST(PmixJobMap, RanksRunsAndTheirInverse) {
  struct Case {
    std::vector<int32_t> hosts;
    size_t runs;
  };
  const Case cases[] = {
      {{0, 0, 0, 1, 1, 1}, 2},     // blocks: a run per host
      {{0, 1, 0, 1}, 4},           // round robin: a run per rank
      {{1, 1, 0}, 2},              // this host last
      {{}, 0},
  };
  for (const Case& c : cases) {
    const std::vector<RankRun> runs = rank_runs(c.hosts);
    EXPECT_EQ(runs.size(), c.runs);
    std::vector<int32_t> back;
    std::string error;
    ASSERT_TRUE(host_of_rank(runs, static_cast<int32_t>(c.hosts.size()), 2, &back, &error)) << error;
    EXPECT_EQ(back, c.hosts);
  }
  std::vector<int32_t> out;
  std::string error;
  // Each pair is a host and a count of consecutive ranks. Two runs of 2 leave the fifth rank
  // without a host; below, 2 + 4 = 6 overshoots the 5 asked for.
  EXPECT_FALSE(host_of_rank({{0, 2}, {1, 2}}, 5, 2, &out, &error));
  EXPECT_EQ(error, "rank runs cover 4 ranks of 5");
  EXPECT_FALSE(host_of_rank({{0, 2}, {1, 4}}, 5, 2, &out, &error));
  EXPECT_EQ(error, "rank runs cover more than 5 ranks");
  EXPECT_FALSE(host_of_rank({{0, 0}}, 0, 2, &out, &error));
  EXPECT_EQ(error, "empty rank run");
  EXPECT_FALSE(host_of_rank({{-1, 1}}, 1, 2, &out, &error));
  EXPECT_EQ(error, "rank run on host -1 of 2");
}

TEST(PmixJobMap, WhatEachHostTellsItsRanks) {
  // Ranks 0, 2, 4 on host 0 and 1, 3 on host 1: not in blocks, as a
  // round-robin placement puts them.
  const std::vector<std::string> hosts = {"a", "b"};
  const std::vector<int32_t> of_rank = {0, 1, 0, 1, 0};
  const PmixJobMap here = pmix_job_map(hosts, 0, of_rank);
  EXPECT_EQ(here.nprocs, 5);
  EXPECT_EQ(here.node_list, "a,b");
  EXPECT_EQ(here.procs_by_node, "0,2,4;1,3");
  EXPECT_EQ(here.local_peers, "0,2,4");
  EXPECT_EQ(here.local_leader, 0);
  ASSERT_EQ(here.local.size(), 3u);
  EXPECT_EQ(here.local[2].rank, 4);
  // Rank 4 is the third of 0, 2, 4 on this host, and both indexes count from zero.
  EXPECT_EQ(here.local[2].local_rank, 2);
  EXPECT_EQ(here.local[2].node_rank, 2);

  const PmixJobMap there = pmix_job_map(hosts, 1, of_rank);
  EXPECT_EQ(there.node_id, 1);
  EXPECT_EQ(there.local_peers, "1,3");
  EXPECT_EQ(there.local_leader, 1);
  ASSERT_EQ(there.local.size(), 2u);
  EXPECT_EQ(there.local[1].rank, 3);
  EXPECT_EQ(there.local[1].local_rank, 1);
}

TEST(PmixFenceMerge, BlocksGoDownInHostOrderOncePerFence) {
  PmixFenceMerge merge(3);
  EXPECT_EQ(merge.add(2, {7, 8}), "");
  EXPECT_EQ(merge.add(0, {1}), "");
  EXPECT_FALSE(merge.complete());
  // A refused add must leave the first block alone: the merged result below holds 7, 8 and no 9.
  EXPECT_EQ(merge.add(2, {9}), "host 2 entered a PMIx fence twice");
  EXPECT_EQ(merge.add(3, {}), "PMIx fence from host 3 of 3");
  EXPECT_EQ(merge.add(1, {}), "");  // a host may contribute nothing
  ASSERT_TRUE(merge.complete());
  EXPECT_EQ(merge.take(), (std::vector<uint8_t>{1, 7, 8}));
  // The next fence starts empty.
  EXPECT_FALSE(merge.complete());
  // Host 2 took part in the fence just taken, so accepting it again shows that take() forgot who
  // had entered.
  EXPECT_EQ(merge.add(2, {5}), "");
}

}  // namespace
}  // namespace zr
