#include "link_frames.hpp"
#include "direct_modex.hpp"
#include "spawn_frames.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace zr {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes be(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes str(const std::string& s) { return cat({be(static_cast<uint32_t>(s.size())), Bytes(s.begin(), s.end())}); }

// Pushes bytes through a reader, one byte at a time so that every frame
// boundary falls inside some push.
std::vector<Frame> frames_of(const Bytes& stream, std::string* error = nullptr) {
  FrameReader reader;
  std::vector<Frame> out;
  Frame f;
  for (uint8_t b : stream) {
    reader.push(&b, 1);
    while (reader.next(&f)) out.push_back(f);
  }
  if (error != nullptr) *error = reader.error();
  EXPECT_EQ(reader.buffered(), 0u);
  return out;
}

template <typename M>
Bytes reencoded(const Frame& f) {
  M m;
  std::string error;
  EXPECT_TRUE(decode(f, &m, &error)) << error;
  return encode(m);
}

TEST(LinkFrames, EveryTypeSurvivesTheTrip) {
  Launch launch;
  launch.nprocs = 64;
  launch.job_id = 77;
  launch.timeout_s = 30;
  launch.flags = Launch::kDebuggerTables | Launch::kTagOutput | Launch::kBufferedOutput |
                 Launch::kMergeStderr | Launch::kOutputFilesOnly;
  launch.working_dir = "/tmp/w d";
  launch.argv = {"./app", "", "a b"};
  launch.env = {"LD_LIBRARY_PATH=/x", "EMPTY="};
  launch.ranks = {{3, 0, 1, 0, "1:0-2"}, {9, 2, 0, 1, ""}};
  launch.ranks_per_object = 2;
  launch.apps = {{{"./atmos", "-v"}, {"PART=2"}, "/srv"}};
  launch.stdin_target = kStdinAll;
  launch.max_addrlen = 16;
  launch.output_dir = "/out dir";
  launch.stdout_pattern = "out.%r";
  launch.stderr_pattern = "err.%h";
  launch.flags |= Launch::kPmix;
  launch.host_names = {"here", "node-2"};
  launch.rank_runs = {{0, 10}, {1, 50}, {0, 4}};
  launch.universe = 96;

  NameRequest publish;
  publish.op = NameOp::kPublish;
  publish.host = 0;  // the launcher's to set: never on the wire
  publish.id = 0xfffffffe;
  publish.rank = 9;
  publish.wait = true;
  publish.once = true;
  publish.family = "pmi1";
  publish.publisher = "zavare_77";
  publish.pairs = {{"svc", std::string("p\0rt", 4)}, {"other", ""}};
  NameAnswer found;
  found.id = 5;
  found.rank = 9;
  found.family = "pmi1";
  found.status = NameStatus::kTaken;
  found.key = "svc";
  found.error = "why";
  found.found = {{"a", "1"}};

  SpawnRequest spawn_request;
  spawn_request.id = 8;
  spawn_request.parent = 3;
  spawn_request.apps = {{{"./worker", "a b"}, {"OMPI_PARENT_PORT=1.0:2"}, "/w", 2, {"node-2"}},
                        {{"./other"}, {}, "", 1, {}}};
  SpawnLaunch spawn_launch;
  spawn_launch.spawn = 1;
  spawn_launch.nspace = "zavare_77.spawn1";
  spawn_launch.first = 64;
  spawn_launch.parent = 3;
  spawn_launch.universe = 80;
  spawn_launch.apps = spawn_request.apps;
  spawn_launch.proc_app = {0, 0, 1};
  spawn_launch.proc_host = {1, 0, 1};

  struct Case {
    Bytes bytes;
    std::function<Bytes(const Frame&)> again;
  };
  const std::vector<Case> cases = {
      {encode(AgentHello{1, "0.3.0", Bytes(16, 0xC3), "node-7"}), reencoded<AgentHello>},
      {encode(RanksStarted{{{0, 4242}, {5, -1}}}), reencoded<RanksStarted>},
      {encode(HostHellos{{{2, 1, 77, {1, 2, 3}}, {5, 1, 0, {}}}}), reencoded<HostHellos>},
      {encode(BarrierIn{}), reencoded<BarrierIn>},
      {encode(RankFinalized{12}), reencoded<RankFinalized>},
      {encode(RankConnected{7}), reencoded<RankConnected>},
      {encode(JobAbort{3, -70000}), reencoded<JobAbort>},
      {encode(RankFailed{4, "silent for more than 5 s"}), reencoded<RankFailed>},
      {encode(RankExited{7, 999, RankExited::kSignaled, 9, "its last PMI request: 'x'"}), reencoded<RankExited>},
      {encode(LinkMessage{"zavare_agent: rejected connection"}), reencoded<LinkMessage>},
      {encode(RankOutput{1, RankOutput::kStderr, {'x', '\n', 0}}), reencoded<RankOutput>},
      {encode(Heartbeat{}), reencoded<Heartbeat>},
      {encode(launch), reencoded<Launch>},
      {encode(Reply{Bytes(300, 0x5A)}), reencoded<Reply>},
      {encode(BarrierRelease{}), reencoded<BarrierRelease>},
      {encode(StdinBytes{{}}), reencoded<StdinBytes>},
      {encode(EndRanks{15}), reencoded<EndRanks>},
      {encode(StdinHold{true}), reencoded<StdinHold>},
      {encode(StdinHold{false}), reencoded<StdinHold>},
      {encode(PmiFenceIn{{{"bc-3", "tcp://x:1", 3}, {"k", "", 0}}}), reencoded<PmiFenceIn>},
      {encode(PmiFenceOut{{}}), reencoded<PmiFenceOut>},
      {encode(PmixFenceIn{{0, 1, 0xff}}), reencoded<PmixFenceIn>},
      {encode(PmixFenceOut{{}}), reencoded<PmixFenceOut>},
      {encode(RanksBound{{{0, "0-3,8"}, {5, ""}}}), reencoded<RanksBound>},
      {encode(SignalRanks{SIGUSR1}), reencoded<SignalRanks>},
      {encode(publish), reencoded<NameRequest>},
      {encode(found), reencoded<NameAnswer>},
      {encode(PmixCollectiveIn{PmixCollectiveOp::kDisconnect, 0, 0xfffffffe, {4, 0, 7}, {1, 2}}),
       reencoded<PmixCollectiveIn>},
      {encode(PmixCollectiveOut{0, 3, false, "a participant's host is gone", {}}),
       reencoded<PmixCollectiveOut>},
      {encode(PmixCollectiveOut{0, 4, true, "", {9, 8, 7}}), reencoded<PmixCollectiveOut>},
      {encode(spawn_request), reencoded<SpawnRequest>},
      {encode(spawn_launch), reencoded<SpawnLaunch>},
      {encode(SpawnStarted{2, 0, false, "cannot run 'x' on node-2"}), reencoded<SpawnStarted>},
      {encode(SpawnGo{3}), reencoded<SpawnGo>},
      {encode(SpawnAnswer{0, 8, true, "zavare_77.spawn1", ""}), reencoded<SpawnAnswer>},
      {encode(DmodexRequest{11, 70}), reencoded<DmodexRequest>},
      {encode(DmodexFetch{1, 11, 70}), reencoded<DmodexFetch>},
      {encode(DmodexData{1, 11, true, {0, 1, 2}}), reencoded<DmodexData>},
      {encode(DmodexAnswer{11, false, {}}), reencoded<DmodexAnswer>},
  };
  Bytes stream;
  for (const Case& c : cases) stream.insert(stream.end(), c.bytes.begin(), c.bytes.end());
  const std::vector<Frame> got = frames_of(stream);
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(frame_type_name(got[i].type));
    EXPECT_EQ(got[i].payload.size() + 5, cases[i].bytes.size());
    EXPECT_EQ(cases[i].again(got[i]), cases[i].bytes);
  }

  // Spot checks that the fields land where they belong.
  Launch back;
  std::string error;
  ASSERT_TRUE(decode(got[12], &back, &error));
  EXPECT_EQ(back.flags, launch.flags);
  EXPECT_EQ(back.argv, launch.argv);
  EXPECT_EQ(back.env, launch.env);
  EXPECT_EQ(back.ranks[1].smp_id, 2);
  EXPECT_EQ(back.ranks[1].appnum, 1);
  EXPECT_EQ(back.ranks[0].cpu_slots, "1:0-2");
  EXPECT_EQ(back.ranks[1].cpu_slots, "");
  EXPECT_EQ(back.ranks_per_object, 2);
  ASSERT_EQ(back.apps.size(), 1u);
  EXPECT_EQ(back.apps[0].argv, launch.apps[0].argv);
  EXPECT_EQ(back.apps[0].env, launch.apps[0].env);
  EXPECT_EQ(back.apps[0].working_dir, "/srv");
  EXPECT_EQ(back.stdin_target, kStdinAll);
  EXPECT_EQ(back.output_dir, launch.output_dir);
  EXPECT_EQ(back.stdout_pattern, launch.stdout_pattern);
  EXPECT_EQ(back.stderr_pattern, launch.stderr_pattern);
  EXPECT_EQ(back.host_names, launch.host_names);
  ASSERT_EQ(back.rank_runs.size(), 3u);
  EXPECT_EQ(back.rank_runs[1].host, 1);
  EXPECT_EQ(back.rank_runs[1].count, 50);
  // A rank may only run a part the launch describes.
  Launch beyond = launch;
  beyond.ranks[0].appnum = 2;
  const std::vector<Frame> refused = frames_of(encode(beyond));
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_FALSE(decode(refused[0], &back, &error));
  EXPECT_EQ(error, "LAUNCH frame: rank 3 runs part 2 of 2");
  HostHellos hellos;
  ASSERT_TRUE(decode(got[2], &hellos, &error));
  EXPECT_EQ(hellos.hellos[0], (RankHello{2, 1, 77, {1, 2, 3}}));
  PmiFenceIn fence;
  // The first frame of a type in the table.
  auto at = [&got](FrameType t) -> const Frame& {
    size_t i = 0;
    while (i + 1 < got.size() && got[i].type != t) ++i;
    return got[i];
  };
  ASSERT_TRUE(decode(at(FrameType::kPmiFenceIn), &fence, &error)) << error;
  ASSERT_EQ(fence.puts.size(), 2u);
  EXPECT_EQ(fence.puts[0].key, "bc-3");
  EXPECT_EQ(fence.puts[0].value, "tcp://x:1");
  EXPECT_EQ(fence.puts[0].rank, 3);
  // The way up and the way down are different frames.
  PmiFenceOut down;
  EXPECT_FALSE(decode(at(FrameType::kPmiFenceIn), &down, &error));
  NameRequest request;
  ASSERT_TRUE(decode(at(FrameType::kNameRequest), &request, &error)) << error;
  EXPECT_EQ(request.op, NameOp::kPublish);
  EXPECT_EQ(request.id, 0xfffffffeu);
  EXPECT_EQ(request.rank, 9);
  EXPECT_TRUE(request.wait);
  EXPECT_TRUE(request.once);
  EXPECT_EQ(request.publisher, "zavare_77");
  ASSERT_EQ(request.pairs.size(), 2u);
  EXPECT_EQ(request.pairs[0].value, publish.pairs[0].value);
  PmixCollectiveIn connect;
  ASSERT_TRUE(decode(at(FrameType::kPmixConnectIn), &connect, &error)) << error;
  EXPECT_EQ(connect.op, PmixCollectiveOp::kDisconnect);
  EXPECT_EQ(connect.id, 0xfffffffeu);
  EXPECT_EQ(connect.ranks, (std::vector<int32_t>{4, 0, 7}));
  PmixCollectiveOut connected;
  ASSERT_TRUE(decode(at(FrameType::kPmixConnectOut), &connected, &error)) << error;
  EXPECT_FALSE(connected.ok);
  EXPECT_EQ(connected.error, "a participant's host is gone");
  NameAnswer answer;
  ASSERT_TRUE(decode(at(FrameType::kNameAnswer), &answer, &error)) << error;
  EXPECT_EQ(answer.status, NameStatus::kTaken);
  EXPECT_EQ(answer.family, "pmi1");
  EXPECT_EQ(answer.key, "svc");
  ASSERT_EQ(answer.found.size(), 1u);
  EXPECT_EQ(answer.found[0].value, "1");
  // A frame answers only to its own decoder.
  EXPECT_FALSE(decode(got[2], &back, &error));
  EXPECT_EQ(error, "expected a LAUNCH frame, got HELLOS");
  // The wire form is fixed: a heartbeat is four length bytes and its type.
  EXPECT_EQ(encode(Heartbeat{}), (Bytes{0, 0, 0, 1, 11}));
  EXPECT_EQ(encode(RankFinalized{258}), (Bytes{0, 0, 0, 5, 5, 0, 0, 1, 2}));
}

TEST(LinkFrames, ReaderRefusesBadHeadersAndWaitsForShortFrames) {
  struct Case {
    const char* name;
    Bytes stream;
    size_t frames;
    const char* error;
  };
  const Case cases[] = {
      {"zero length", cat({encode(Heartbeat{}), be(0), {11}}), 1, "frame of length 0"},
      {"oversize", cat({be(101), {3}}), 0, "frame of 101 bytes above the limit of 100"},
      {"oversize before any payload", be(0xffffffff), 0,
       "frame of 4294967295 bytes above the limit of 100"},
      {"type 0", cat({be(1), {0}}), 0, "unknown frame type 0x00"},
      {"type 29", cat({be(5), {29}}), 0, "unknown frame type 0x1d"},
      {"type 62", cat({be(1), {62}}), 0, "unknown frame type 0x3e"},
      {"type 255", cat({be(1), {255}}), 0, "unknown frame type 0xff"},
      {"truncated", cat({be(10), {5, 1, 2}}), 0, ""},
      {"at the limit", cat({be(100), {33}, Bytes(99, 0)}), 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameReader reader(100);
    reader.push(c.stream.data(), c.stream.size());
    Frame f;
    size_t frames = 0;
    while (reader.next(&f)) ++frames;
    EXPECT_EQ(frames, c.frames);
    EXPECT_EQ(reader.error(), c.error);
    if (*c.error != '\0') {
      // Nothing more comes out of a stream that went wrong.
      const Bytes more = encode(Heartbeat{});
      reader.push(more.data(), more.size());
      EXPECT_FALSE(reader.next(&f));
    }
  }
}

TEST(LinkFrames, MalformedPayloadsAreRefusedWithTheirReason) {
  struct Case {
    const char* name;
    FrameType type;
    Bytes payload;
    const char* error;
  };
  const Case cases[] = {
      {"short word", FrameType::kFinalized, {0, 0, 1}, "FINALIZED frame: ends inside rank"},
      {"empty", FrameType::kAbort, {}, "ABORT frame: ends inside rank"},
      {"trailing", FrameType::kFinalized, cat({be(1), {9}}), "FINALIZED frame: 1 bytes left over"},
      {"trailing on empty", FrameType::kBarrierIn, {0}, "BARRIER_IN frame: 1 bytes left over"},
      {"negative rank", FrameType::kRankFailed, cat({be(0xffffffff), str("x")}),
       "RANK_FAILED frame: rank -1 is negative"},
      {"string past the end", FrameType::kMessage, cat({be(6), {'a', 'b'}}),
       "MESSAGE frame: text of 6 bytes past the end"},
      {"huge string", FrameType::kAgentHello, cat({be(1), be(0xfffffff0)}),
       "AGENT_HELLO frame: software version of 4294967280 bytes past the end"},
      {"missing host", FrameType::kAgentHello, cat({be(1), str("v"), str("s")}),
       "AGENT_HELLO frame: ends inside host name"},
      {"huge list", FrameType::kHellos, be(0xffffffff),
       "HELLOS frame: hello list of 4294967295 items past the end"},
      {"list longer than its items", FrameType::kRanksStarted, cat({be(2), be(0), be(1)}),
       "RANKS_STARTED frame: rank list of 2 items past the end"},
      {"blob inside an item", FrameType::kHellos, cat({be(1), be(0), be(0), be(0), be(9), {1}}),
       "HELLOS frame: address block of 9 bytes past the end"},
      {"kind", FrameType::kRankExited, cat({be(1), be(2), {7}, be(0)}),
       "RANK_EXITED frame: kind 7 is neither 0 (exited) nor 1 (signaled)"},
      {"stream", FrameType::kOutput, cat({be(1), {3}, be(0)}),
       "OUTPUT frame: stream 3 is neither 1 (stdout) nor 2 (stderr)"},
      {"strings past the end", FrameType::kLaunch,
       cat({be(2), be(1), be(10), be(0), str("/"), be(2), str("a")}),
       "LAUNCH frame: command of 2 items past the end"},
      {"stdin target", FrameType::kLaunch,
       cat({be(2), be(1), be(10), be(0), str("/"), be(1), str("a"), be(0), be(0), be(0xfffffffd)}),
       "LAUNCH frame: stdin target -3 is below -2"},
      {"address length limit", FrameType::kLaunch,
       cat({be(2), be(1), be(10), be(0), str("/"), be(1), str("a"), be(0), be(0), be(0xffffffff),
            str(""), be(0xffffffff)}),
       "LAUNCH frame: address length limit -1 is negative"},
      {"reply past the end", FrameType::kReply, cat({be(4), {1, 2, 3}}),
       "REPLY frame: table of 4 bytes past the end"},
      {"put list longer than its items", FrameType::kPmiFenceIn,
       cat({be(2), str("k"), str("v"), be(0)}), "PMI_FENCE_IN frame: put list of 2 items past the end"},
      {"empty key", FrameType::kPmiFenceIn, cat({be(1), str(""), str("v"), be(0)}),
       "PMI_FENCE_IN frame: empty key"},
      {"key over the maximum", FrameType::kPmiFenceOut,
       cat({be(1), str(std::string(64, 'k')), str("v"), be(0)}),
       "PMI_FENCE_OUT frame: key of 64 bytes, above 63"},
      {"value over the maximum", FrameType::kPmiFenceOut,
       cat({be(1), str("k"), str(std::string(1024, 'v')), be(0)}),
       "PMI_FENCE_OUT frame: value of 1024 bytes, above 1023"},
      {"putter's rank", FrameType::kPmiFenceIn, cat({be(1), str("k"), str("v"), be(0x80000000)}),
       "PMI_FENCE_IN frame: rank -2147483648 is negative"},
      {"hold flag", FrameType::kStdinHold, {2}, "STDIN_HOLD frame: hold is 2, not 0 or 1"},
      // A PMIx launch whose rank runs miss a rank, or name a host it lacks.
      {"rank runs short", FrameType::kLaunch,
       cat({be(3), be(1), be(10), be(64), str("/"), be(1), str("a"), be(0), be(0), be(0xffffffff),
            str(""), be(0), str(""), be(0), be(0), be(1), be(1), str("h"), be(1), be(0), be(2), str(""), str(""), be(0)}),
       "LAUNCH frame: rank runs cover 2 ranks of 3"},
      {"rank run on a missing host", FrameType::kLaunch,
       cat({be(3), be(1), be(10), be(64), str("/"), be(1), str("a"), be(0), be(0), be(0xffffffff),
            str(""), be(0), str(""), be(0), be(0), be(1), be(1), str("h"), be(1), be(1), be(3), str(""), str(""), be(0)}),
       "LAUNCH frame: rank run on host 1 of 1"},
      {"fence block past the end", FrameType::kPmixFenceOut, cat({be(3), {1}}),
       "PMIX_FENCE_OUT frame: fence data of 3 bytes past the end"},
      {"name operation", FrameType::kNameRequest, cat({{4}, be(1), be(0), {0}, str("f"), str("p"), be(0)}),
       "NAME_REQUEST frame: operation 4 is not 1 (publish), 2 (lookup) or 3 (unpublish)"},
      {"request flags", FrameType::kNameRequest, cat({{2}, be(1), be(0), {4}, str("f"), str("p"), be(0)}),
       "NAME_REQUEST frame: flags are 4, not of 1 (wait) and 2 (read once)"},
      {"asker's rank", FrameType::kNameRequest,
       cat({{2}, be(1), be(0xffffffff), {0}, str("f"), str("p"), be(0)}),
       "NAME_REQUEST frame: rank -1 is negative"},
      {"name list longer than its items", FrameType::kNameRequest,
       cat({{1}, be(1), be(0), {0}, str("f"), str("p"), be(2), str("k"), str("v")}),
       "NAME_REQUEST frame: name list of 2 items past the end"},
      {"answer status", FrameType::kNameAnswer, cat({be(1), be(0), str("f"), {4}, str(""), str(""), be(0)}),
       "NAME_ANSWER frame: status 4 out of range"},
      {"found value past the end", FrameType::kNameAnswer,
       cat({be(1), be(0), str("f"), {0}, str(""), str(""), be(1), str("k"), be(5), {1}}),
       "NAME_ANSWER frame: value of 5 bytes past the end"},
      {"connect operation", FrameType::kPmixConnectIn, cat({{4}, be(1), be(1), be(0)}),
       "PMIX_CONNECT_IN frame: operation 4 is not 1 (connect), 2 (disconnect) or 3 (fence)"},
      {"participant", FrameType::kPmixConnectIn, cat({{1}, be(1), be(1), be(0xfffffffe)}),
       "PMIX_CONNECT_IN frame: participant -2 is negative"},
      {"spawn of no app", FrameType::kSpawnRequest, cat({be(1), be(0), be(0)}),
       "SPAWN_REQUEST frame: a spawn of no app"},
      {"app without a program", FrameType::kSpawnRequest,
       cat({be(1), be(0), be(1), be(0), be(0), str(""), be(1), be(0)}),
       "SPAWN_REQUEST frame: an app without a program"},
      {"a process of no app", FrameType::kSpawnLaunch,
       cat({be(1), str("ns"), be(4), be(0), be(4), be(1), be(1), str("./w"), be(0), str(""), be(1), be(0),
            be(1), be(1), be(0)}),
       "SPAWN_LAUNCH frame: a process of app 1 of 1"},
      {"dmodex outcome", FrameType::kDmodexAnswer, cat({be(1), {2}, be(0)}),
       "DMODEX_ANSWER frame: outcome is 2, not 0 or 1"},
      {"participants past the end", FrameType::kPmixConnectIn, cat({{1}, be(1), be(2), be(0)}),
       "PMIX_CONNECT_IN frame: rank list of 2 items past the end"},
      {"connect outcome", FrameType::kPmixConnectOut, cat({be(1), {2}, str("")}),
       "PMIX_CONNECT_OUT frame: outcome is 2, not 0 or 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f{c.type, c.payload};
    std::string error;
    bool ok = true;
    switch (c.type) {
      case FrameType::kAgentHello: { AgentHello m; ok = decode(f, &m, &error); break; }
      case FrameType::kRanksStarted: { RanksStarted m; ok = decode(f, &m, &error); break; }
      case FrameType::kHellos: { HostHellos m; ok = decode(f, &m, &error); break; }
      case FrameType::kBarrierIn: { BarrierIn m; ok = decode(f, &m, &error); break; }
      case FrameType::kFinalized: { RankFinalized m; ok = decode(f, &m, &error); break; }
      case FrameType::kRankConnected: { RankConnected m; ok = decode(f, &m, &error); break; }
      case FrameType::kAbort: { JobAbort m; ok = decode(f, &m, &error); break; }
      case FrameType::kRankFailed: { RankFailed m; ok = decode(f, &m, &error); break; }
      case FrameType::kRankExited: { RankExited m; ok = decode(f, &m, &error); break; }
      case FrameType::kMessage: { LinkMessage m; ok = decode(f, &m, &error); break; }
      case FrameType::kOutput: { RankOutput m; ok = decode(f, &m, &error); break; }
      case FrameType::kLaunch: { Launch m; ok = decode(f, &m, &error); break; }
      case FrameType::kReply: { Reply m; ok = decode(f, &m, &error); break; }
      case FrameType::kPmiFenceIn: { PmiFenceIn m; ok = decode(f, &m, &error); break; }
      case FrameType::kStdinHold: { StdinHold m; ok = decode(f, &m, &error); break; }
      case FrameType::kPmiFenceOut: { PmiFenceOut m; ok = decode(f, &m, &error); break; }
      case FrameType::kPmixFenceOut: { PmixFenceOut m; ok = decode(f, &m, &error); break; }
      case FrameType::kNameRequest: { NameRequest m; ok = decode(f, &m, &error); break; }
      case FrameType::kNameAnswer: { NameAnswer m; ok = decode(f, &m, &error); break; }
      case FrameType::kPmixConnectIn: { PmixCollectiveIn m; ok = decode(f, &m, &error); break; }
      case FrameType::kPmixConnectOut: { PmixCollectiveOut m; ok = decode(f, &m, &error); break; }
      case FrameType::kSpawnRequest: { SpawnRequest m; ok = decode(f, &m, &error); break; }
      case FrameType::kSpawnLaunch: { SpawnLaunch m; ok = decode(f, &m, &error); break; }
      case FrameType::kDmodexAnswer: { DmodexAnswer m; ok = decode(f, &m, &error); break; }
      default: FAIL() << "no decoder in the table for this type";
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace zr
