#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pmix_collectives.hpp"

namespace zr {
namespace {

std::string text(const std::vector<PmixCollectiveOut>& outs) {
  std::string s;
  for (const PmixCollectiveOut& o : outs) {
    if (!s.empty()) s += "; ";
    s += std::to_string(o.host) + "#" + std::to_string(o.id) + (o.ok ? " ok" : " failed: " + o.error);
  }
  return s;
}

PmixCollectiveIn in(int32_t host, uint32_t id, std::vector<int32_t> ranks,
                    PmixCollectiveOp op = PmixCollectiveOp::kConnect) {
  return {op, host, id, std::move(ranks), {}};
}

// Ranks 0,1 on host 0, 2,3 on host 1, 4 on host 2.
PmixCollectives three_hosts() { return PmixCollectives({0, 0, 1, 1, 2}, 3); }

TEST(PmixCollectives, CompletesWhenEveryHostOfAParticipantIsIn) {
  PmixCollectives c = three_hosts();
  // Host 2 runs no participant: it is not awaited.
  EXPECT_EQ(text(c.add(in(1, 7, {3, 0}))), "");
  EXPECT_EQ(c.pending(), 1u);
  // The same set in another order is the same collective.
  EXPECT_EQ(text(c.add(in(0, 4, {0, 3, 3}))), "1#7 ok; 0#4 ok");
  EXPECT_EQ(c.pending(), 0u);
  // A participant set within one host completes at once.
  EXPECT_EQ(text(c.add(in(2, 1, {4}))), "2#1 ok");
}

TEST(PmixCollectives, RepeatsAndOperationsAreCollectivesOfTheirOwn) {
  PmixCollectives c = three_hosts();
  // Host 0 connects twice before host 1 connects once: host 1's first
  // completes host 0's first only.
  EXPECT_EQ(text(c.add(in(0, 1, {1, 2}))), "");
  EXPECT_EQ(text(c.add(in(0, 2, {1, 2}))), "");
  EXPECT_EQ(text(c.add(in(1, 1, {1, 2}, PmixCollectiveOp::kDisconnect))), "");
  EXPECT_EQ(text(c.add(in(1, 2, {1, 2}))), "0#1 ok; 1#2 ok");
  EXPECT_EQ(text(c.add(in(1, 3, {1, 2}))), "0#2 ok; 1#3 ok");
  EXPECT_EQ(text(c.add(in(0, 3, {1, 2}, PmixCollectiveOp::kDisconnect))), "1#1 ok; 0#3 ok");
}

TEST(PmixCollectives, MalformedRequestsFailTheSenderAlone) {
  struct Case {
    PmixCollectiveIn request;
    std::string answer;
  } cases[] = {
      {in(0, 1, {}), "0#1 failed: a collective of no rank"},
      {in(0, 2, {0, 5}), "0#2 failed: a collective naming rank 5, outside the job"},
      {in(0, 3, {-1}), "0#3 failed: a collective naming rank -1, outside the job"},
      {in(2, 4, {0, 1}), "2#4 failed: a collective from a host that runs none of its ranks"},
      {in(3, 5, {0}), "3#5 failed: a collective from a host that runs none of its ranks"},
  };
  PmixCollectives c = three_hosts();
  for (const Case& k : cases) EXPECT_EQ(text(c.add(k.request)), k.answer);
  EXPECT_EQ(c.pending(), 0u);
}

// A participant that ends before its host is in: the others would wait for
// ever in their library; the hosts in fail at once, and so does a later
// request naming it from another host. An ended process whose host was in
// already is no reason to fail.
TEST(PmixCollectives, AnEndedParticipantFailsWhatAwaitsItsHost) {
  PmixCollectives c = three_hosts();
  EXPECT_EQ(text(c.add(in(0, 1, {0, 4}))), "");
  EXPECT_EQ(text(c.add(in(1, 2, {2, 1}))), "");
  EXPECT_EQ(text(c.process_ended(3)), "") << "named by nothing pending";
  EXPECT_EQ(text(c.process_ended(0)), "") << "its host was in";
  EXPECT_EQ(text(c.process_ended(4)), "0#1 failed: participant 4 ended before it took part");
  EXPECT_EQ(text(c.add(in(0, 3, {1, 4}))), "0#3 failed: participant 4 ended before it took part");
  EXPECT_EQ(text(c.process_ended(1)), "1#2 failed: participant 1 ended before it took part");
  EXPECT_EQ(c.pending(), 0u);
}

TEST(PmixCollectives, ALostHostFailsWhatAwaitsItAndWhatNeedsItLater) {
  PmixCollectives c = three_hosts();
  EXPECT_EQ(text(c.add(in(0, 1, {0, 4}))), "");
  EXPECT_EQ(text(c.add(in(0, 2, {0, 2}))), "");
  // Only the collective awaiting host 2 fails.
  EXPECT_EQ(text(c.host_lost(2)), "0#1 failed: a participant's host is gone");
  EXPECT_EQ(c.pending(), 1u);
  EXPECT_EQ(text(c.add(in(1, 9, {2, 4}))), "1#9 failed: a participant's host is gone");
  EXPECT_EQ(text(c.add(in(1, 3, {0, 2}))), "0#2 ok; 1#3 ok");
  c.add(in(0, 5, {0, 2}));
  c.drop();
  EXPECT_EQ(c.pending(), 0u);
}

}  // namespace
}  // namespace zr
