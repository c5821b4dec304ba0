// The PMI-1 sockets of this host's ranks, with the test in the ranks'
// place: it keeps a copy of each rank's end and speaks on it directly.
#include "pmi_channel.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pmi1_kvs_merge.hpp"
#include "rank_spawner.hpp"

namespace zr {
namespace {

struct Up : PmiChannelObserver {
  PmiChannel* channel = nullptr;
  Pmi1KvsMerge merge{1};
  std::vector<std::string> events;

  void pmi_fence_in(Pmi1Puts puts) override {
    events.push_back("fence_in " + std::to_string(puts.size()));
    ASSERT_EQ(merge.add(0, std::move(puts)), "");
    if (merge.complete()) channel->fence_out(*merge.take());
  }
  void pmi_rank_finalized(int32_t rank) override {
    events.push_back("finalized " + std::to_string(rank));
  }
  void pmi_names_request(NameRequest r) override {
    events.push_back("names_request " + std::to_string(r.rank));
  }
  void pmi_rank_failed(int32_t rank, const std::string& what) override {
    events.push_back("failed " + std::to_string(rank) + ": " + what);
  }
  void pmi_job_aborted(int32_t rank, int32_t code, const std::string&) override {
    events.push_back("aborted " + std::to_string(rank) + " " + std::to_string(code));
  }
};

// A job of `n` ranks all on this host; rank r's end is ends[r], owned here.
class Channel : public ::testing::Test {
 protected:
  void start(int32_t n) {
    PmiChannelConfig c;
    c.nprocs = n;
    for (int32_t r = 0; r < n; ++r) c.local_ranks.push_back(r);
    c.kvsname = pmi_kvsname(7);
    c.process_mapping = "(vector,(0,1," + std::to_string(n) + "))";
    channel = std::make_unique<PmiChannel>(loop, c, up);
    up.channel = channel.get();
    for (int32_t r = 0; r < n; ++r) {
      std::vector<std::string> env{"PATH=/bin"};
      const char* failed = nullptr;
      const int fd = channel->open(r, &env, &failed);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);
      // The number the spawner gives the rank's end in the rank.
      const int in_rank = spawn_kept_descriptor();
      ASSERT_GT(in_rank, 2);
      EXPECT_EQ(env, (std::vector<std::string>{"PATH=/bin", "PMI_FD=" + std::to_string(in_rank),
                                               "PMI_RANK=" + std::to_string(r),
                                               "PMI_SIZE=" + std::to_string(n)}));
      ends.push_back(fcntl(fd, F_DUPFD_CLOEXEC, 3));  // the rank's copy
      channel->started(r);
      EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the launcher's copy of the rank's end stays open";
    }
  }
  ~Channel() override {
    for (int fd : ends) close(fd);
  }

  void say(int32_t rank, const std::string& text) {
    ASSERT_EQ(write(ends[rank], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // The next reply line of the rank, serving the loop until it comes.
  std::string reply(int32_t rank) {
    std::string& buf = held[rank];
    for (int i = 0; i < 2000; ++i) {
      const size_t nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return line;
      }
      char chunk[65536];
      const ssize_t k = recv(ends[rank], chunk, sizeof chunk, MSG_DONTWAIT);
      if (k > 0) {
        buf.append(chunk, static_cast<size_t>(k));
      } else {
        loop.run_once(10);
      }
    }
    return "(no reply)";
  }

  EventLoop loop;
  Up up;
  std::unique_ptr<PmiChannel> channel;
  std::vector<int> ends;
  std::map<int32_t, std::string> held;
};

TEST_F(Channel, AFenceAcrossRanksThenEveryKeyAndThePresetMapping) {
  start(2);
  for (int32_t r : {0, 1}) {
    say(r, "cmd=put kvsname=zavare_7 key=k" + std::to_string(r) + " value=v" +
               std::to_string(r) + "\n");
    EXPECT_EQ(reply(r), "cmd=put_result rc=0");
  }
  say(0, "cmd=barrier_in\n");
  say(1, "cmd=barrier_in\n");
  EXPECT_EQ(reply(0), "cmd=barrier_out rc=0");
  EXPECT_EQ(reply(1), "cmd=barrier_out rc=0");
  say(0, "cmd=get kvsname=zavare_7 key=k1\n");
  EXPECT_EQ(reply(0), "cmd=get_result rc=0 value=v1");
  say(1, "cmd=get kvsname=zavare_7 key=PMI_process_mapping\n");
  EXPECT_EQ(reply(1), "cmd=get_result rc=0 value=(vector,(0,1,2))");
  say(1, "cmd=finalize\n");
  EXPECT_EQ(reply(1), "cmd=finalize_ack rc=0");
  EXPECT_EQ(up.events, (std::vector<std::string>{"fence_in 2", "finalized 1"}));
  EXPECT_TRUE(channel->finalized(1));
  EXPECT_FALSE(channel->finalized(0));
}

TEST_F(Channel, RepliesWaitForARankThatDoesNotRead) {
  start(1);
  // Far more replies than a socket holds: the launcher must keep them and
  // go on serving, never block on the rank.
  const int kRequests = 20000;
  const std::string line = "cmd=get_maxes\n";
  std::string all;
  for (int i = 0; i < kRequests; ++i) all += line;
  fcntl(ends[0], F_SETFL, O_NONBLOCK);
  size_t sent = 0;
  for (int i = 0; i < 100000 && sent < all.size(); ++i) {
    const ssize_t k = send(ends[0], all.data() + sent, all.size() - sent, MSG_DONTWAIT);
    if (k > 0) sent += static_cast<size_t>(k);
    loop.run_once(0);
  }
  ASSERT_EQ(sent, all.size());
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_EQ(reply(0), "cmd=maxes rc=0 kvsname_max=256 keylen_max=64 vallen_max=1024") << i;
  }
  EXPECT_TRUE(up.events.empty());
}

TEST_F(Channel, DrainServesWhatAnEndedRankSentBeforeItsEndIsJudged) {
  start(3);
  say(0, "cmd=finalize\n");
  say(1, "cmd=init pmi_version=1 pmi_subversion=1\ncmd=get_my_kvsname\n");
  say(2, "cmd=bogus\n");
  for (int32_t r : {0, 1}) {
    close(ends[r]);
    ends[r] = -1;
  }
  // No pass of the loop: as when the news of the exits comes first.
  channel->drain(0);
  channel->drain(1);
  EXPECT_TRUE(channel->finalized(0));
  EXPECT_EQ(channel->left_early(0), "");
  EXPECT_EQ(channel->left_early(1), "cmd=get_my_kvsname");
  channel->drain(2);
  EXPECT_EQ(up.events, (std::vector<std::string>{"finalized 0",
                                                 "failed 2: sent an unknown PMI command: 'cmd=bogus'"}));
  // Once the job ends the rank's socket stays open: a rank waiting on it
  // is not woken into an error of its own before the launcher ends it.
  channel->end();
  EXPECT_EQ(send(ends[2], "x", 1, MSG_NOSIGNAL), 1);
}

}  // namespace
}  // namespace zr
