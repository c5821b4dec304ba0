#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pmi1_kvs_merge.hpp"
#include "pmi1_process_mapping.hpp"
#include "pmi1_server.hpp"
#include "pmi1_single_host.hpp"
#include "pmi1_wire.hpp"

namespace zr {
namespace {

// Every callback as one line of text, in order.
struct RecordingSink : Pmi1Sink {
  std::vector<std::string> log;
  std::vector<Pmi1Puts> fences;
  std::vector<NameRequest> names;

  void send(int32_t rank, std::string_view line) override {
    EXPECT_TRUE(!line.empty() && line.back() == '\n') << line;
    log.push_back(std::to_string(rank) + " < " + std::string(line.substr(0, line.size() - 1)));
  }
  void rank_finalized(int32_t rank) override { log.push_back("finalized " + std::to_string(rank)); }
  void rank_left_early(int32_t rank, const std::string& last) override {
    log.push_back("left " + std::to_string(rank) + ": " + last);
  }
  void rank_failed(int32_t rank, const std::string& reason) override {
    log.push_back("failed " + std::to_string(rank) + ": " + reason);
  }
  void job_aborted(int32_t rank, int32_t code, const std::string& message) override {
    log.push_back("aborted " + std::to_string(rank) + " code " + std::to_string(code) + ": " +
                  message);
  }
  void fence_in(Pmi1Puts puts) override {
    std::string text = "fence_in";
    std::sort(puts.begin(), puts.end(),
              [](const Pmi1Put& a, const Pmi1Put& b) { return a.key < b.key; });
    for (const Pmi1Put& p : puts) {
      text += " " + p.key + "=" + p.value + "@" + std::to_string(p.rank);
    }
    log.push_back(text);
    fences.push_back(std::move(puts));
  }

  void names_request(NameRequest r) override {
    static const char* const kOps[] = {"", "publish", "lookup", "unpublish"};
    std::string text = std::string("names ") + kOps[static_cast<int>(r.op)] + " #" +
                       std::to_string(r.id) + " by " + r.publisher + "." + std::to_string(r.rank) +
                       " in " + r.family;
    for (const NamePair& p : r.pairs) text += " " + p.key + (p.value.empty() ? "" : "=" + p.value);
    log.push_back(text);
    names.push_back(std::move(r));
  }

  // The log since the last call.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    out.swap(log);
    return out;
  }
};

using Log = std::vector<std::string>;

Pmi1HostConfig config(int32_t nprocs, std::vector<int32_t> local) {
  Pmi1HostConfig c;
  c.nprocs = nprocs;
  c.local_ranks = std::move(local);
  c.kvsname = "job7";
  c.appnum = 0;
  return c;
}

template <class Server>
void feed(Server& s, int32_t rank, const std::string& text) {
  s.on_data(rank, text.data(), text.size());
}

// The single-host facade over a recording sink.
struct OneHost {
  explicit OneHost(int32_t nprocs, Pmi1HostConfig c = {}) {
    c.nprocs = nprocs;
    c.kvsname = "job7";
    server = std::make_unique<Pmi1SingleHost>(std::move(c), sink);
  }
  RecordingSink sink;
  std::unique_ptr<Pmi1SingleHost> server;
  Log run(int32_t rank, const std::string& text) {
    feed(*server, rank, text);
    return sink.take();
  }
};

TEST(Pmi1Server, AnswersAWholeConversation) {
  Pmi1HostConfig c;
  c.appnum = 3;
  c.preset = {{"PMI_process_mapping", "(vector,(0,1,2))"}};
  OneHost h(2, c);
  EXPECT_EQ(h.run(0, "cmd=init pmi_version=1 pmi_subversion=1\n"),
            (Log{"0 < cmd=response_to_init rc=0 pmi_version=1 pmi_subversion=1"}));
  EXPECT_EQ(h.run(0, "cmd=get_maxes\ncmd=get_appnum\ncmd=get_my_kvsname\ncmd=get_universe_size\n"),
            (Log{"0 < cmd=maxes rc=0 kvsname_max=256 keylen_max=64 vallen_max=1024",
                 "0 < cmd=appnum rc=0 appnum=3", "0 < cmd=my_kvsname rc=0 kvsname=job7",
                 "0 < cmd=universe_size rc=0 size=2"}));
  EXPECT_EQ(h.run(1, "cmd=get kvsname=job7 key=PMI_process_mapping\n"),
            (Log{"1 < cmd=get_result rc=0 value=(vector,(0,1,2))"}));
  // A put is nobody's to see until the barrier has completed.
  EXPECT_EQ(h.run(0, "cmd=put kvsname=job7 key=addr0 value=0a0b\n"),
            (Log{"0 < cmd=put_result rc=0"}));
  EXPECT_EQ(h.run(1, "cmd=get kvsname=job7 key=addr0\n"),
            (Log{"1 < cmd=get_result rc=-1 msg=key_not_found"}));
  EXPECT_EQ(h.run(0, "cmd=get kvsname=job7 key=addr0\n"),
            (Log{"0 < cmd=get_result rc=-1 msg=key_not_found"}));
  EXPECT_EQ(h.run(0, "cmd=barrier_in\n"), Log{});
  EXPECT_EQ(h.server->fences(), 0);
  EXPECT_EQ(h.run(1, "cmd=barrier_in\n"),
            (Log{"0 < cmd=barrier_out rc=0", "1 < cmd=barrier_out rc=0"}));
  EXPECT_EQ(h.server->fences(), 1);
  EXPECT_EQ(h.run(1, "cmd=get kvsname=job7 key=addr0\n"),
            (Log{"1 < cmd=get_result rc=0 value=0a0b"}));
  EXPECT_EQ(h.run(0, "cmd=finalize\n"), (Log{"0 < cmd=finalize_ack rc=0", "finalized 0"}));
  // Its stream closing after finalize is the normal end.
  h.server->on_close(0);
  EXPECT_EQ(h.sink.take(), Log{});
  EXPECT_EQ(h.server->kvs_keys(), 2u);
}

TEST(Pmi1Server, SameRepliesWhateverTheSplit) {
  const std::string a =
      "cmd=init pmi_version=1 pmi_subversion=1\ncmd=get_maxes\n"
      "cmd=put kvsname=job7 key=k0 value=v0\ncmd=barrier_in\ncmd=get kvsname=job7 key=k0\n"
      "cmd=finalize\n";
  OneHost whole(1), bytes(1);
  const Log want = whole.run(0, a);
  for (char c : a) feed(*bytes.server, 0, std::string(1, c));
  EXPECT_EQ(bytes.sink.take(), want);
  EXPECT_EQ(want.size(), 7u);
}

TEST(Pmi1Server, RefusesBadPutsWithErrorReplies) {
  OneHost h(1);
  const std::string key63(63, 'k'), value1023(1023, 'v');
  struct Case {
    std::string line, reply;
  } cases[] = {
      {"cmd=put kvsname=other key=a value=1", "cmd=put_result rc=-1 msg=unknown_kvsname"},
      {"cmd=put kvsname=job7 key= value=1", "cmd=put_result rc=-1 msg=empty_key"},
      {"cmd=put kvsname=job7 key=" + key63 + " value=1", "cmd=put_result rc=0"},
      {"cmd=put kvsname=job7 key=" + key63 + "x value=1",
       "cmd=put_result rc=-1 msg=key_longer_than_63_bytes"},
      {"cmd=put kvsname=job7 key=big value=" + value1023, "cmd=put_result rc=0"},
      {"cmd=put kvsname=job7 key=big2 value=" + value1023 + "v",
       "cmd=put_result rc=-1 msg=value_longer_than_1023_bytes"},
      {"cmd=put kvsname=job7 key=sp value=two words",
       "cmd=put_result rc=-1 msg=value_with_blanks"},
      {"cmd=put kvsname=job7 key=a value=1", "cmd=put_result rc=0"},
      // Again in the same fence: the same value is harmless, another is not.
      {"cmd=put kvsname=job7 key=a value=1", "cmd=put_result rc=0"},
      {"cmd=put kvsname=job7 key=a value=2",
       "cmd=put_result rc=-1 msg=key_a_already_has_another_value"},
      {"cmd=barrier_in", "cmd=barrier_out rc=0"},
      // And in a later one, against this host's copy.
      {"cmd=put kvsname=job7 key=a value=3",
       "cmd=put_result rc=-1 msg=key_a_already_has_another_value"},
      {"cmd=get kvsname=job7 key=a", "cmd=get_result rc=0 value=1"},
      {"cmd=get kvsname=other key=a", "cmd=get_result rc=-1 msg=unknown_kvsname"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(h.run(0, c.line + "\n"), Log{"0 < " + c.reply}) << c.line.substr(0, 60);
  }
  EXPECT_FALSE(h.server->over());
}

TEST(Pmi1Server, RefusesUnsupportedRequestsWithoutEndingTheJob) {
  OneHost h(1);
  struct Case {
    std::string lines;
    Log replies;
  } cases[] = {
      {"cmd=init pmi_version=2 pmi_subversion=0\n",
       {"0 < cmd=response_to_init rc=-1 msg=version_2.0_not_supported pmi_version=1 "
        "pmi_subversion=1"}},
      {"cmd=init pmi_version=1 pmi_subversion=2\n",
       {"0 < cmd=response_to_init rc=-1 msg=version_1.2_not_supported pmi_version=1 "
        "pmi_subversion=1"}},
      {"cmd=init pmi_version=1 pmi_subversion=0\n",
       {"0 < cmd=response_to_init rc=0 pmi_version=1 pmi_subversion=0"}},
      {"cmd=create_kvs\n", {"0 < cmd=newkvs rc=-1 msg=one_key-value_space_per_job"}},
      {"cmd=destroy_kvs kvsname=job7\n",
       {"0 < cmd=kvs_destroyed rc=-1 msg=one_key-value_space_per_job"}},
      {"cmd=getbyidx kvsname=job7 idx=0\n",
       {"0 < cmd=getbyidx_results rc=-1 msg=key_iteration_is_not_supported"}},
      {"cmd=spawn nprocs=1\n",
       {"0 < cmd=spawn_result rc=-1 msg=spawn_is_not_supported_by_zavare_run's_PMI-1_service"}},
      // The multi-line form gets its one reply after its last line, and
      // nothing in its body counts as a request.
      {"mcmd=spawn\nnprocs=2\nexecname=./a.out\ncmd=bogus\narg1=x y\nendcmd\n",
       {"0 < cmd=spawn_result rc=-1 msg=spawn_is_not_supported_by_zavare_run's_PMI-1_service"}},
  };
  for (const Case& c : cases) EXPECT_EQ(h.run(0, c.lines), c.replies) << c.lines;
  EXPECT_FALSE(h.server->over());
}

TEST(Pmi1Server, EndsTheJobOverBrokenRequests) {
  struct Case {
    std::string bytes;
    std::string failure;
  } cases[] = {
      {"cmd=frobnicate x=1\n", "rank 1 sent an unknown PMI command: 'cmd=frobnicate x=1'"},
      {"mcmd=frobnicate\n", "rank 1 sent an unknown PMI command: 'mcmd=frobnicate'"},
      {"hello world\n",
       "rank 1 sent a malformed PMI line (text before the first field): 'hello world'"},
      {"cmd=get key=\x01\n",
       "rank 1 sent a malformed PMI line (byte 0x01 at offset 12): 'cmd=get key=\\x01'"},
      {"cmd=put kvsname=job7 key=a\n",
       "rank 1 sent a malformed PMI line (put without value): 'cmd=put kvsname=job7 key=a'"},
      {"cmd=init pmi_version=one pmi_subversion=1\n",
       "rank 1 sent a malformed PMI line (version is not a number): "
       "'cmd=init pmi_version=one pmi_subversion=1'"},
      {"cmd=init\n", "rank 1 sent a malformed PMI line (init without pmi_version): 'cmd=init'"},
      {"cmd=publish_name service=s\n",
       "rank 1 sent a malformed PMI line (publish_name without port): 'cmd=publish_name service=s'"},
      {"cmd=lookup_name\n",
       "rank 1 sent a malformed PMI line (lookup_name without service): 'cmd=lookup_name'"},
      {"cmd=barrier_in\ncmd=get_maxes\n",
       "rank 1 sent a PMI request while waiting in a barrier: 'cmd=get_maxes'"},
      // Over-long, with or without its newline yet.
      {"cmd=put value=" + std::string(3000, 'v'),
       "rank 1 sent a PMI line longer than 2048 bytes: 'cmd=put value=" + std::string(63, 'v') +
           "...'"},
      {"cmd=put value=" + std::string(2100, 'v') + "\n",
       "rank 1 sent a PMI line longer than 2048 bytes: 'cmd=put value=" + std::string(63, 'v') +
           "...'"},
  };
  for (const Case& c : cases) {
    OneHost h(2);
    EXPECT_EQ(h.run(1, c.bytes), Log{"failed 1: " + c.failure});
    EXPECT_TRUE(h.server->over());
    // Nothing more from anyone once the job must end.
    EXPECT_EQ(h.run(0, "cmd=get_maxes\n"), Log{});
    h.server->on_close(1);
    EXPECT_EQ(h.sink.take(), Log{});
  }
}

TEST(Pmi1Server, ServesServiceNamesToOldAndNewClients) {
  // Success carries rc=0 for newer clients and info=ok for older ones
  // (which read only info); a failure rc=-1 with its reason in both msg
  // and info.
  OneHost h(2);
  const std::string port960(960, 'p');
  struct Case {
    int32_t rank;
    std::string line, reply;
  } cases[] = {
      {0, "cmd=publish_name service=ocean port=tag#0$description#n1$port#1$ifname#10.0.0.1$",
       "cmd=publish_result rc=0 info=ok"},
      {1, "cmd=lookup_name service=ocean",
       "cmd=lookup_result rc=0 info=ok port=tag#0$description#n1$port#1$ifname#10.0.0.1$"},
      {1, "cmd=publish_name service=ocean port=other",
       "cmd=publish_result rc=-1 msg=service_ocean_is_already_published "
       "info=service_ocean_is_already_published"},
      {1, "cmd=lookup_name service=land",
       "cmd=lookup_result rc=-1 msg=service_land_is_not_published info=service_land_is_not_published"},
      // Only its publisher takes it back.
      {1, "cmd=unpublish_name service=ocean",
       "cmd=unpublish_result rc=-1 msg=service_ocean_is_not_published_by_rank_1 "
       "info=service_ocean_is_not_published_by_rank_1"},
      {0, "cmd=unpublish_name service=ocean", "cmd=unpublish_result rc=0 info=ok"},
      {1, "cmd=lookup_name service=ocean",
       "cmd=lookup_result rc=-1 msg=service_ocean_is_not_published "
       "info=service_ocean_is_not_published"},
      // A service name may hold blanks (its reply never carries it as a
      // field of its own); a port goes back as one field and may not.
      {1, "cmd=publish_name service=deep sea port=" + port960, "cmd=publish_result rc=0 info=ok"},
      {0, "cmd=lookup_name service=deep sea", "cmd=lookup_result rc=0 info=ok port=" + port960},
      {0, "cmd=publish_name service=x port=a b",
       "cmd=publish_result rc=-1 msg=port_with_blanks info=port_with_blanks"},
      {0, "cmd=publish_name service=x port=" + port960 + "p",
       "cmd=publish_result rc=-1 msg=port_longer_than_960_bytes info=port_longer_than_960_bytes"},
      {0, "cmd=publish_name service=x port=",
       "cmd=publish_result rc=-1 msg=empty_port info=empty_port"},
      {0, "cmd=lookup_name service=",
       "cmd=lookup_result rc=-1 msg=empty_service_name info=empty_service_name"},
      {0, "cmd=unpublish_name service=" + std::string(256, 's'),
       "cmd=unpublish_result rc=-1 msg=service_name_longer_than_255_bytes "
       "info=service_name_longer_than_255_bytes"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(h.run(c.rank, c.line + "\n"), Log{std::to_string(c.rank) + " < " + c.reply})
        << c.line.substr(0, 60);
  }
  EXPECT_FALSE(h.server->over());
}

TEST(Pmi1Server, ARankWaitsForTheNameServiceAnswer) {
  RecordingSink sink;
  Pmi1HostServer host(config(4, {2, 3}), sink);
  feed(host, 2, "cmd=publish_name service=s port=p\n");
  feed(host, 3, "cmd=lookup_name service=s\n");
  // Up to the job's service, in the family apart from other protocols'
  // names, as the job's namespace and the rank; no reply yet.
  EXPECT_EQ(sink.take(), (Log{"names publish #1 by job7.2 in pmi1 s=p",
                              "names lookup #2 by job7.3 in pmi1 s"}));
  ASSERT_EQ(sink.names.size(), 2u);
  EXPECT_FALSE(sink.names[1].wait);
  NameAnswer ok;
  ok.family = kPmi1NameFamily;
  ok.rank = 2;
  ok.id = 2;  // not the one rank 2 waits for
  host.names_answer(ok);
  ok.rank = 9;  // not served here
  host.names_answer(ok);
  EXPECT_EQ(sink.take(), Log{});
  ok.rank = 2;
  ok.id = 1;
  host.names_answer(ok);
  host.names_answer(ok);  // once only
  EXPECT_EQ(sink.take(), Log{"2 < cmd=publish_result rc=0 info=ok"});
  // A rank gone before its answer gets none.
  host.on_close(3);
  sink.take();
  NameAnswer found = ok;
  found.rank = 3;
  found.id = 2;
  found.found = {{"s", "p"}};
  host.names_answer(found);
  EXPECT_EQ(sink.take(), Log{});
  // Lock-step: a line before the answer ends the job, as in a barrier.
  feed(host, 2, "cmd=lookup_name service=s\ncmd=get_maxes\n");
  EXPECT_EQ(sink.take(), (Log{"names lookup #3 by job7.2 in pmi1 s",
                              "failed 2: rank 2 sent a PMI request while waiting for the name "
                              "service: 'cmd=get_maxes'"}));
  found.rank = 2;
  found.id = 3;
  host.names_answer(found);
  EXPECT_EQ(sink.take(), Log{});
}

TEST(Pmi1Server, AbortCarriesItsCode) {
  struct Case {
    std::string line, event;
  } cases[] = {
      {"cmd=abort exitcode=5", "aborted 0 code 5: "},
      {"cmd=abort", "aborted 0 code 1: "},
      {"cmd=abort exitcode=x", "aborted 0 code 1: "},
      {"cmd=abort exitcode=-3 message=disk full", "aborted 0 code -3: disk full"},
      {"cmd=abort exit_code=7 error_msg=bye", "aborted 0 code 7: bye"},
  };
  for (const Case& c : cases) {
    OneHost h(1);
    EXPECT_EQ(h.run(0, c.line + "\ncmd=get_maxes\n"), Log{c.event}) << c.line;
    EXPECT_TRUE(h.server->over());
  }
}

TEST(Pmi1Server, ReportsStreamsThatEndBeforeFinalize) {
  OneHost h(4);
  // Never spoke: a program that does not use PMI.
  h.server->on_close(0);
  // Spoke, then went: the last request is named; a partial line counts.
  feed(*h.server, 1, "cmd=init pmi_version=1 pmi_subversion=1\ncmd=barrier_in\n");
  h.server->on_close(1);
  feed(*h.server, 2, "cmd=get_ma");
  h.server->on_close(2);
  h.server->on_close(2);
  feed(*h.server, 3, "cmd=finalize\n");
  h.server->on_close(3);
  EXPECT_EQ(h.sink.take(), (Log{"1 < cmd=response_to_init rc=0 pmi_version=1 pmi_subversion=1",
                                "left 1: cmd=barrier_in", "left 2: cmd=get_ma",
                                "3 < cmd=finalize_ack rc=0", "finalized 3"}));
  // Bytes after the end or from ranks not served here change nothing.
  EXPECT_EQ(h.run(1, "cmd=get_maxes\n"), Log{});
  EXPECT_EQ(h.run(9, "cmd=get_maxes\n"), Log{});
}

// Two hosts and the job's merge between them, as the launcher and an agent
// will run them.
struct TwoHosts {
  RecordingSink a, b;
  Pmi1HostServer host_a{config(4, {0, 1}), a};
  Pmi1HostServer host_b{config(4, {2, 3}), b};
  Pmi1KvsMerge merge{2};

  // Hands each host's fence (if it has one) to the merge; once complete,
  // the merged set goes down to both. Returns the merge's complaint.
  std::string deliver() {
    for (int h = 0; h < 2; ++h) {
      RecordingSink& s = h == 0 ? a : b;
      if (s.fences.empty()) continue;
      std::string why = merge.add(h, std::move(s.fences.front()));
      s.fences.erase(s.fences.begin());
      if (!why.empty()) return why;
    }
    if (merge.complete()) {
      const SharedPmi1Puts merged = merge.take();
      host_a.fence_out(*merged);
      host_b.fence_out(*merged);
    }
    return {};
  }
};

TEST(Pmi1Server, HostsFenceOnceEachAndSeeEveryPut) {
  TwoHosts t;
  for (int r : {0, 1}) feed(t.host_a, r, "cmd=put kvsname=job7 key=k" + std::to_string(r) + " value=v\n");
  for (int r : {2, 3}) feed(t.host_b, r, "cmd=put kvsname=job7 key=k" + std::to_string(r) + " value=w\n");
  t.a.take();
  t.b.take();
  feed(t.host_a, 0, "cmd=barrier_in\n");
  EXPECT_EQ(t.a.take(), Log{});
  feed(t.host_a, 1, "cmd=barrier_in\n");
  // One event up for the host, with both its ranks' puts.
  EXPECT_EQ(t.a.take(), Log{"fence_in k0=v@0 k1=v@1"});
  EXPECT_EQ(t.deliver(), "");
  EXPECT_EQ(t.a.take(), Log{});  // held until every host is in
  feed(t.host_b, 2, "cmd=barrier_in\n");
  feed(t.host_b, 3, "cmd=barrier_in\n");
  EXPECT_EQ(t.b.take(), Log{"fence_in k2=w@2 k3=w@3"});
  EXPECT_EQ(t.deliver(), "");
  EXPECT_EQ(t.a.take(), (Log{"0 < cmd=barrier_out rc=0", "1 < cmd=barrier_out rc=0"}));
  EXPECT_EQ(t.b.take(), (Log{"2 < cmd=barrier_out rc=0", "3 < cmd=barrier_out rc=0"}));
  // Every get answered at home, from one copy per host.
  for (int k = 0; k < 4; ++k) feed(t.host_a, 1, "cmd=get kvsname=job7 key=k" + std::to_string(k) + "\n");
  EXPECT_EQ(t.a.take(), (Log{"1 < cmd=get_result rc=0 value=v", "1 < cmd=get_result rc=0 value=v",
                             "1 < cmd=get_result rc=0 value=w", "1 < cmd=get_result rc=0 value=w"}));
  EXPECT_EQ(t.host_a.kvs_keys(), 4u);
  EXPECT_EQ(t.host_b.kvs_keys(), 4u);

  // A second fence with no puts at all still synchronises.
  for (int r : {0, 1}) feed(t.host_a, r, "cmd=barrier_in\n");
  for (int r : {2, 3}) feed(t.host_b, r, "cmd=barrier_in\n");
  EXPECT_EQ(t.a.take(), Log{"fence_in"});
  EXPECT_EQ(t.b.take(), Log{"fence_in"});
  EXPECT_EQ(t.deliver(), "");
  EXPECT_EQ(t.a.take().size(), 2u);
  EXPECT_EQ(t.b.take().size(), 2u);
}

TEST(Pmi1Server, MergeCatchesOneKeyFromTwoHosts) {
  TwoHosts t;
  feed(t.host_a, 1, "cmd=put kvsname=job7 key=same value=1\n");
  feed(t.host_b, 3, "cmd=put kvsname=job7 key=same value=2\n");
  feed(t.host_b, 2, "cmd=put kvsname=job7 key=ok value=2\n");
  for (int r : {0, 1}) feed(t.host_a, r, "cmd=barrier_in\n");
  for (int r : {2, 3}) feed(t.host_b, r, "cmd=barrier_in\n");
  EXPECT_EQ(t.deliver(), "ranks 1 and 3 put PMI key same with different values");

  Pmi1KvsMerge m(2);
  EXPECT_EQ(m.add(2, {}), "PMI fence from host 2 of 2");
  EXPECT_EQ(m.add(-1, {}), "PMI fence from host -1 of 2");
  EXPECT_EQ(m.add(1, {{"k", "v", 2}}), "");
  EXPECT_EQ(m.add(1, {}), "PMI fence entered twice by host 1");
  EXPECT_FALSE(m.complete());
  // The same value from two hosts is one key.
  EXPECT_EQ(m.add(0, {{"k", "v", 0}, {"j", "u", 1}}), "");
  ASSERT_TRUE(m.complete());
  const SharedPmi1Puts merged = m.take();
  ASSERT_EQ(merged->size(), 2u);
  EXPECT_FALSE(m.complete());
  EXPECT_EQ(m.add(1, {}), "");  // a fresh fence
}

TEST(Pmi1ProcessMapping, DescribesPlacementInBlocks) {
  struct Case {
    std::vector<int32_t> nodes;
    std::string want;
  } cases[] = {
      {{0}, "(vector,(0,1,1))"},
      {{0, 0, 0, 0}, "(vector,(0,1,4))"},
      {{0, 0, 1, 1}, "(vector,(0,2,2))"},
      {{0, 1, 0, 1}, "(vector,(0,2,1),(0,2,1))"},
      {{0, 0, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3}, "(vector,(0,2,2),(2,2,4))"},
      {{1, 1, 0, 0}, "(vector,(1,1,2),(0,1,2))"},
      {{0, 0, 0, 1}, "(vector,(0,1,3),(1,1,1))"},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(pmi1_process_mapping(c.nodes), c.want);
  // Cyclic placement over many ranks no longer fits in a value.
  std::vector<int32_t> cyclic;
  for (int r = 0; r < 4096; ++r) cyclic.push_back(r % 2);
  EXPECT_EQ(pmi1_process_mapping(cyclic), "");
  std::vector<int32_t> blocked(4096 * 256);
  for (size_t r = 0; r < blocked.size(); ++r) blocked[r] = static_cast<int32_t>(r / 256);
  EXPECT_EQ(pmi1_process_mapping(blocked), "(vector,(0,4096,256))");
}

}  // namespace
}  // namespace zr
