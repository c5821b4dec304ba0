#include "link_frames.hpp"

#include "frame_codec.hpp"

#include "pmi1_wire.hpp"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <utility>

namespace zr {

using namespace frame_codec;

namespace {

Writer& put_pmi_puts(Writer& w, const Pmi1Puts& puts) {
  w.u32(static_cast<uint32_t>(puts.size()));
  for (const Pmi1Put& p : puts) w.str(p.key).str(p.value).i32(p.rank);
  return w;
}

size_t pmi_puts_size(const Pmi1Puts& puts) {
  size_t n = 4;
  for (const Pmi1Put& p : puts) n += 12 + p.key.size() + p.value.size();
  return n;
}

void get_pmi_puts(Reader& r, Pmi1Puts* puts) {
  const size_t n = r.count("put list", 13);
  puts->clear();
  puts->reserve(n);
  for (size_t i = 0; i < n && r.ok(); ++i) {
    Pmi1Put p;
    p.key = r.str("key");
    p.value = r.str("value");
    p.rank = r.rank();
    if (!r.ok()) break;
    if (p.key.empty()) r.fail("empty key");
    if (p.key.size() >= kPmi1KeyMax) {
      r.fail("key of " + std::to_string(p.key.size()) + " bytes, above " +
             std::to_string(kPmi1KeyMax - 1));
    }
    if (p.value.size() >= kPmi1ValueMax) {
      r.fail("value of " + std::to_string(p.value.size()) + " bytes, above " +
             std::to_string(kPmi1ValueMax - 1));
    }
    puts->push_back(std::move(p));
  }
}

size_t name_pairs_size(const std::vector<NamePair>& pairs) {
  size_t n = 4;
  for (const NamePair& p : pairs) n += 8 + p.key.size() + p.value.size();
  return n;
}

Writer& put_name_pairs(Writer& w, const std::vector<NamePair>& pairs) {
  w.u32(static_cast<uint32_t>(pairs.size()));
  for (const NamePair& p : pairs) w.str(p.key).str(p.value);
  return w;
}

void get_name_pairs(Reader& r, const char* what, std::vector<NamePair>* pairs) {
  const size_t n = r.count(what, 8);
  pairs->clear();
  pairs->reserve(n);
  for (size_t i = 0; i < n && r.ok(); ++i) {
    NamePair p;
    p.key = r.str("name");
    p.value = r.str("value");
    pairs->push_back(std::move(p));
  }
}

template <typename M>
bool empty_payload(const Frame& f, FrameType type, M* m, std::string* error) {
  Reader r(f, type, error);
  *m = M{};
  return r.finish();
}

}  // namespace

bool known_frame_type(uint8_t type) {
  return strcmp(frame_type_name(static_cast<FrameType>(type)), "unknown") != 0;
}

const char* frame_type_name(FrameType type) {
  switch (type) {
    case FrameType::kAgentHello: return "AGENT_HELLO";
    case FrameType::kRanksStarted: return "RANKS_STARTED";
    case FrameType::kHellos: return "HELLOS";
    case FrameType::kBarrierIn: return "BARRIER_IN";
    case FrameType::kFinalized: return "FINALIZED";
    case FrameType::kAbort: return "ABORT";
    case FrameType::kRankFailed: return "RANK_FAILED";
    case FrameType::kRankExited: return "RANK_EXITED";
    case FrameType::kMessage: return "MESSAGE";
    case FrameType::kOutput: return "OUTPUT";
    case FrameType::kHeartbeat: return "HEARTBEAT";
    case FrameType::kRankConnected: return "RANK_CONNECTED";
    case FrameType::kPmiFenceIn: return "PMI_FENCE_IN";
    case FrameType::kStdinHold: return "STDIN_HOLD";
    case FrameType::kRanksBound: return "RANKS_BOUND";
    case FrameType::kPmixFenceIn: return "PMIX_FENCE_IN";
    case FrameType::kLaunch: return "LAUNCH";
    case FrameType::kReply: return "REPLY";
    case FrameType::kBarrierRelease: return "BARRIER_RELEASE";
    case FrameType::kStdin: return "STDIN";
    case FrameType::kEnd: return "END";
    case FrameType::kPmiFenceOut: return "PMI_FENCE_OUT";
    case FrameType::kSignal: return "SIGNAL";
    case FrameType::kPmixFenceOut: return "PMIX_FENCE_OUT";
    case FrameType::kNameRequest: return "NAME_REQUEST";
    case FrameType::kNameAnswer: return "NAME_ANSWER";
    case FrameType::kPmixConnectIn: return "PMIX_CONNECT_IN";
    case FrameType::kPmixConnectOut: return "PMIX_CONNECT_OUT";
    case FrameType::kSpawnRequest: return "SPAWN_REQUEST";
    case FrameType::kSpawnStarted: return "SPAWN_STARTED";
    case FrameType::kSpawnLaunch: return "SPAWN_LAUNCH";
    case FrameType::kSpawnAnswer: return "SPAWN_ANSWER";
    case FrameType::kSpawnGo: return "SPAWN_GO";
    case FrameType::kDmodexRequest: return "DMODEX_REQUEST";
    case FrameType::kDmodexData: return "DMODEX_DATA";
    case FrameType::kDmodexFetch: return "DMODEX_FETCH";
    case FrameType::kDmodexAnswer: return "DMODEX_ANSWER";
  }
  return "unknown";
}

std::vector<uint8_t> encode(const AgentHello& m) {
  return Writer(FrameType::kAgentHello, 16 + m.software_version.size() + m.secret.size() + m.host.size())
      .u32(m.link_version)
      .str(m.software_version)
      .blob(m.secret)
      .str(m.host)
      .done();
}

std::vector<uint8_t> encode(const RanksStarted& m) {
  Writer w(FrameType::kRanksStarted, 4 + 8 * m.ranks.size());
  w.u32(static_cast<uint32_t>(m.ranks.size()));
  for (const RankPid& r : m.ranks) w.i32(r.rank).i32(r.pid);
  return w.done();
}

std::vector<uint8_t> encode(const HostHellos& m) {
  size_t hint = 4;
  for (const RankHello& h : m.hellos) hint += 16 + h.addr.size();
  Writer w(FrameType::kHellos, hint);
  w.u32(static_cast<uint32_t>(m.hellos.size()));
  for (const RankHello& h : m.hellos) w.i32(h.rank).i32(h.count).i32(h.pid).blob(h.addr);
  return w.done();
}

std::vector<uint8_t> encode(const RankConnected& m) {
  return Writer(FrameType::kRankConnected, 4).i32(m.rank).done();
}

std::vector<uint8_t> encode(const BarrierIn&) { return Writer(FrameType::kBarrierIn).done(); }

std::vector<uint8_t> encode(const RankFinalized& m) {
  return Writer(FrameType::kFinalized, 4).i32(m.rank).done();
}

std::vector<uint8_t> encode(const JobAbort& m) {
  return Writer(FrameType::kAbort, 8).i32(m.rank).i32(m.code).done();
}

std::vector<uint8_t> encode(const RankFailed& m) {
  return Writer(FrameType::kRankFailed, 8 + m.reason.size()).i32(m.rank).str(m.reason).done();
}

std::vector<uint8_t> encode(const RankExited& m) {
  return Writer(FrameType::kRankExited, 17 + m.note.size())
      .i32(m.rank).i32(m.pid).u8(m.kind).i32(m.value).str(m.note).done();
}

std::vector<uint8_t> encode(const LinkMessage& m) {
  return Writer(FrameType::kMessage, 4 + m.text.size()).str(m.text).done();
}

std::vector<uint8_t> encode(const RankOutput& m) {
  return Writer(FrameType::kOutput, 9 + m.bytes.size()).i32(m.rank).u8(m.stream).blob(m.bytes).done();
}

std::vector<uint8_t> encode(const Heartbeat&) { return Writer(FrameType::kHeartbeat).done(); }

std::vector<uint8_t> encode(const Launch& m) {
  Writer w(FrameType::kLaunch, 68 + 16 * m.ranks.size() + m.pmi_process_mapping.size());
  w.i32(m.nprocs).i32(m.job_id).i32(m.timeout_s).u32(m.flags).str(m.working_dir);
  put_strings(w, m.argv);
  put_strings(w, m.env);
  w.u32(static_cast<uint32_t>(m.ranks.size()));
  for (const LaunchRank& r : m.ranks) w.i32(r.rank).i32(r.smp_id).i32(r.smp_process).i32(r.appnum);
  w.i32(m.stdin_target).str(m.pmi_process_mapping).i32(m.max_addrlen).str(m.output_dir);
  w.u32(static_cast<uint32_t>(m.apps.size()));
  for (const LaunchApp& a : m.apps) {
    put_strings(w, a.argv);
    put_strings(w, a.env);
    w.str(a.working_dir);
  }
  w.i32(m.bind_to).i32(m.cpus_per_rank);
  put_strings(w, m.host_names);
  w.u32(static_cast<uint32_t>(m.rank_runs.size()));
  for (const RankRun& r : m.rank_runs) w.i32(r.host).i32(r.count);
  w.str(m.stdout_pattern).str(m.stderr_pattern);
  w.i32(m.ranks_per_object);
  for (const LaunchRank& r : m.ranks) w.str(r.cpu_slots);
  w.i32(m.universe);
  return w.done();
}

std::vector<uint8_t> encode(const Reply& m) {
  return Writer(FrameType::kReply, 4 + m.table.size()).blob(m.table).done();
}

std::vector<uint8_t> encode(const BarrierRelease&) {
  return Writer(FrameType::kBarrierRelease).done();
}

std::vector<uint8_t> encode(const StdinBytes& m) {
  return Writer(FrameType::kStdin, 4 + m.bytes.size()).blob(m.bytes).done();
}

std::vector<uint8_t> encode(const StdinHold& m) {
  return Writer(FrameType::kStdinHold, 1).u8(m.hold ? 1 : 0).done();
}

std::vector<uint8_t> encode(const EndRanks& m) {
  return Writer(FrameType::kEnd, 4).i32(m.signal).done();
}

std::vector<uint8_t> encode(const SignalRanks& m) {
  return Writer(FrameType::kSignal, 4).i32(m.signal).done();
}

std::vector<uint8_t> encode(const RanksBound& m) {
  size_t hint = 4;
  for (const RankCpus& r : m.ranks) hint += 8 + r.cpus.size();
  Writer w(FrameType::kRanksBound, hint);
  w.u32(static_cast<uint32_t>(m.ranks.size()));
  for (const RankCpus& r : m.ranks) w.i32(r.rank).str(r.cpus);
  return w.done();
}

std::vector<uint8_t> encode(const PmiFenceIn& m) {
  Writer w(FrameType::kPmiFenceIn, pmi_puts_size(m.puts));
  return put_pmi_puts(w, m.puts).done();
}

std::vector<uint8_t> encode(const PmiFenceOut& m) { return encode_pmi_fence_out(m.puts); }

std::vector<uint8_t> encode(const PmixFenceIn& m) {
  return Writer(FrameType::kPmixFenceIn, 4 + m.data.size()).blob(m.data).done();
}

std::vector<uint8_t> encode(const PmixFenceOut& m) {
  return Writer(FrameType::kPmixFenceOut, 4 + m.data.size()).blob(m.data).done();
}

std::vector<uint8_t> encode(const NameRequest& m) {
  Writer w(FrameType::kNameRequest,
           18 + m.family.size() + m.publisher.size() + name_pairs_size(m.pairs));
  w.u8(static_cast<uint8_t>(m.op)).u32(m.id).i32(m.rank);
  w.u8(static_cast<uint8_t>((m.wait ? 1 : 0) | (m.once ? 2 : 0)));
  w.str(m.family).str(m.publisher);
  return put_name_pairs(w, m.pairs).done();
}

std::vector<uint8_t> encode(const NameAnswer& m) {
  Writer w(FrameType::kNameAnswer,
           21 + m.family.size() + m.key.size() + m.error.size() + name_pairs_size(m.found));
  w.u32(m.id).i32(m.rank).str(m.family).u8(static_cast<uint8_t>(m.status)).str(m.key).str(m.error);
  return put_name_pairs(w, m.found).done();
}

std::vector<uint8_t> encode(const PmixCollectiveIn& m) {
  Writer w(FrameType::kPmixConnectIn, 13 + 4 * m.ranks.size() + m.data.size());
  w.u8(static_cast<uint8_t>(m.op)).u32(m.id).u32(static_cast<uint32_t>(m.ranks.size()));
  for (int32_t r : m.ranks) w.i32(r);
  return w.blob(m.data).done();
}

std::vector<uint8_t> encode(const PmixCollectiveOut& m) {
  return Writer(FrameType::kPmixConnectOut, 13 + m.error.size() + m.data.size())
      .u32(m.id)
      .u8(m.ok ? 1 : 0)
      .str(m.error)
      .blob(m.data)
      .done();
}

std::vector<uint8_t> encode_pmi_fence_out(const Pmi1Puts& merged) {
  Writer w(FrameType::kPmiFenceOut, pmi_puts_size(merged));
  return put_pmi_puts(w, merged).done();
}

bool decode(const Frame& f, AgentHello* m, std::string* error) {
  Reader r(f, FrameType::kAgentHello, error);
  m->link_version = r.u32("link version");
  m->software_version = r.str("software version");
  m->secret = r.blob("secret");
  m->host = r.str("host name");
  return r.finish();
}

bool decode(const Frame& f, RanksStarted* m, std::string* error) {
  Reader r(f, FrameType::kRanksStarted, error);
  const size_t n = r.count("rank list", 8);
  m->ranks.clear();
  m->ranks.reserve(n);
  for (size_t i = 0; i < n && r.ok(); ++i) {
    RankPid p;
    p.rank = r.rank();
    p.pid = r.i32("pid");
    m->ranks.push_back(p);
  }
  return r.finish();
}

bool decode(const Frame& f, HostHellos* m, std::string* error) {
  Reader r(f, FrameType::kHellos, error);
  const size_t n = r.count("hello list", 16);
  m->hellos.clear();
  m->hellos.reserve(n);
  for (size_t i = 0; i < n && r.ok(); ++i) {
    RankHello h;
    h.rank = r.rank();
    h.count = r.i32("aggregation count");
    h.pid = r.i32("pid");
    h.addr = r.blob("address block");
    m->hellos.push_back(std::move(h));
  }
  return r.finish();
}

bool decode(const Frame& f, BarrierIn* m, std::string* error) {
  return empty_payload(f, FrameType::kBarrierIn, m, error);
}

bool decode(const Frame& f, RankConnected* m, std::string* error) {
  Reader r(f, FrameType::kRankConnected, error);
  m->rank = r.rank();
  return r.finish();
}

bool decode(const Frame& f, RankFinalized* m, std::string* error) {
  Reader r(f, FrameType::kFinalized, error);
  m->rank = r.rank();
  return r.finish();
}

bool decode(const Frame& f, JobAbort* m, std::string* error) {
  Reader r(f, FrameType::kAbort, error);
  m->rank = r.rank();
  m->code = r.i32("code");
  return r.finish();
}

bool decode(const Frame& f, RankFailed* m, std::string* error) {
  Reader r(f, FrameType::kRankFailed, error);
  m->rank = r.rank();
  m->reason = r.str("reason");
  return r.finish();
}

bool decode(const Frame& f, RankExited* m, std::string* error) {
  Reader r(f, FrameType::kRankExited, error);
  m->rank = r.rank();
  m->pid = r.i32("pid");
  m->kind = r.u8("kind");
  m->value = r.i32("value");
  if (r.ok() && m->kind != RankExited::kExited && m->kind != RankExited::kSignaled) {
    r.fail("kind " + std::to_string(m->kind) + " is neither 0 (exited) nor 1 (signaled)");
  }
  m->note = r.str("note");
  return r.finish();
}

bool decode(const Frame& f, LinkMessage* m, std::string* error) {
  Reader r(f, FrameType::kMessage, error);
  m->text = r.str("text");
  return r.finish();
}

bool decode(const Frame& f, RankOutput* m, std::string* error) {
  Reader r(f, FrameType::kOutput, error);
  m->rank = r.rank();
  m->stream = r.u8("stream");
  m->bytes = r.blob("output");
  if (r.ok() && m->stream != RankOutput::kStdout && m->stream != RankOutput::kStderr) {
    r.fail("stream " + std::to_string(m->stream) + " is neither 1 (stdout) nor 2 (stderr)");
  }
  return r.finish();
}

bool decode(const Frame& f, Heartbeat* m, std::string* error) {
  return empty_payload(f, FrameType::kHeartbeat, m, error);
}

bool decode(const Frame& f, Launch* m, std::string* error) {
  Reader r(f, FrameType::kLaunch, error);
  m->nprocs = r.i32("rank count");
  m->job_id = r.i32("job id");
  m->timeout_s = r.i32("timeout");
  m->flags = r.u32("flags");
  m->working_dir = r.str("working directory");
  m->argv = strings(r, "command");
  m->env = strings(r, "environment");
  const size_t n = r.count("rank list", 16);
  m->ranks.clear();
  m->ranks.reserve(n);
  for (size_t i = 0; i < n && r.ok(); ++i) {
    LaunchRank lr;
    lr.rank = r.rank();
    lr.smp_id = r.i32("smp id");
    lr.smp_process = r.i32("smp process");
    lr.appnum = r.i32("application number");
    m->ranks.push_back(lr);
  }
  m->stdin_target = r.i32("stdin target");
  if (r.ok() && m->stdin_target < std::min(kStdinAll, kStdinNone)) {
    r.fail("stdin target " + std::to_string(m->stdin_target) + " is below -2");
  }
  m->pmi_process_mapping = r.str("process mapping");
  if (r.ok() && m->pmi_process_mapping.size() >= kPmi1ValueMax) {
    r.fail("process mapping of " + std::to_string(m->pmi_process_mapping.size()) +
           " bytes, above " + std::to_string(kPmi1ValueMax - 1));
  }
  m->max_addrlen = r.i32("address length limit");
  if (r.ok() && m->max_addrlen < 0) {
    r.fail("address length limit " + std::to_string(m->max_addrlen) + " is negative");
  }
  m->output_dir = r.str("output directory");
  // Each part holds at least its two list counts and its directory's length.
  const size_t apps = r.count("part list", 12);
  m->apps.clear();
  m->apps.reserve(apps);
  for (size_t i = 0; i < apps && r.ok(); ++i) {
    LaunchApp a;
    a.argv = strings(r, "part command");
    a.env = strings(r, "part environment");
    a.working_dir = r.str("part working directory");
    if (r.ok() && a.argv.empty()) r.fail("part " + std::to_string(i + 1) + " has no command");
    m->apps.push_back(std::move(a));
  }
  m->bind_to = r.i32("binding");
  m->cpus_per_rank = r.i32("cpus per rank");
  if (r.ok() && (m->bind_to < 0 || m->bind_to > 5)) {
    r.fail("binding " + std::to_string(m->bind_to) + " out of range");
  }
  if (r.ok() && m->cpus_per_rank < 1) {
    r.fail("cpus per rank " + std::to_string(m->cpus_per_rank) + " below 1");
  }
  for (const LaunchRank& lr : m->ranks) {
    if (r.ok() && (lr.appnum < 0 || static_cast<size_t>(lr.appnum) > m->apps.size())) {
      r.fail("rank " + std::to_string(lr.rank) + " runs part " + std::to_string(lr.appnum) +
             " of " + std::to_string(m->apps.size() + 1));
    }
  }
  m->host_names = strings(r, "host names");
  const size_t runs = r.count("rank runs", 8);
  m->rank_runs.clear();
  m->rank_runs.reserve(runs);
  for (size_t i = 0; i < runs && r.ok(); ++i) {
    RankRun run;
    run.host = r.i32("run host");
    run.count = r.i32("run length");
    m->rank_runs.push_back(run);
  }
  m->stdout_pattern = r.str("stdout pattern");
  m->stderr_pattern = r.str("stderr pattern");
  m->ranks_per_object = r.i32("ranks per object");
  if (r.ok() && m->ranks_per_object < 0) {
    r.fail("ranks per object " + std::to_string(m->ranks_per_object) + " is negative");
  }
  for (LaunchRank& lr : m->ranks) {
    if (!r.ok()) break;
    lr.cpu_slots = r.str("cpu slots");
  }
  if (r.ok() && (m->flags & Launch::kPmix) != 0) {
    std::vector<int32_t> hosts;
    std::string why;
    if (!host_of_rank(m->rank_runs, m->nprocs, static_cast<int32_t>(m->host_names.size()),
                      &hosts, &why)) {
      r.fail(why);
    }
  }
  m->universe = r.i32("universe size");
  return r.finish();
}

bool decode(const Frame& f, Reply* m, std::string* error) {
  Reader r(f, FrameType::kReply, error);
  m->table = r.blob("table");
  return r.finish();
}

bool decode(const Frame& f, BarrierRelease* m, std::string* error) {
  return empty_payload(f, FrameType::kBarrierRelease, m, error);
}

bool decode(const Frame& f, StdinBytes* m, std::string* error) {
  Reader r(f, FrameType::kStdin, error);
  m->bytes = r.blob("input");
  return r.finish();
}

bool decode(const Frame& f, StdinHold* m, std::string* error) {
  Reader r(f, FrameType::kStdinHold, error);
  const uint8_t hold = r.u8("hold");
  if (r.ok() && hold > 1) r.fail("hold is " + std::to_string(hold) + ", not 0 or 1");
  m->hold = hold == 1;
  return r.finish();
}

bool decode(const Frame& f, EndRanks* m, std::string* error) {
  Reader r(f, FrameType::kEnd, error);
  m->signal = r.i32("signal");
  return r.finish();
}

bool decode(const Frame& f, SignalRanks* m, std::string* error) {
  Reader r(f, FrameType::kSignal, error);
  m->signal = r.i32("signal");
  if (r.ok() && (m->signal <= 0 || m->signal >= 65)) {
    r.fail("signal " + std::to_string(m->signal) + " out of range");
  }
  return r.finish();
}

bool decode(const Frame& f, RanksBound* m, std::string* error) {
  Reader r(f, FrameType::kRanksBound, error);
  const size_t n = r.count("rank list", 8);
  m->ranks.clear();
  m->ranks.reserve(n);
  for (size_t i = 0; i < n && r.ok(); ++i) {
    RankCpus c;
    c.rank = r.rank();
    c.cpus = r.str("cpu list");
    m->ranks.push_back(std::move(c));
  }
  return r.finish();
}

bool decode(const Frame& f, PmiFenceIn* m, std::string* error) {
  Reader r(f, FrameType::kPmiFenceIn, error);
  get_pmi_puts(r, &m->puts);
  return r.finish();
}

bool decode(const Frame& f, PmixFenceIn* m, std::string* error) {
  Reader r(f, FrameType::kPmixFenceIn, error);
  m->data = r.blob("fence data");
  return r.finish();
}

bool decode(const Frame& f, PmixFenceOut* m, std::string* error) {
  Reader r(f, FrameType::kPmixFenceOut, error);
  m->data = r.blob("fence data");
  return r.finish();
}

bool decode(const Frame& f, PmiFenceOut* m, std::string* error) {
  Reader r(f, FrameType::kPmiFenceOut, error);
  get_pmi_puts(r, &m->puts);
  return r.finish();
}

bool decode(const Frame& f, NameRequest* m, std::string* error) {
  Reader r(f, FrameType::kNameRequest, error);
  const uint8_t op = r.u8("operation");
  if (r.ok() && (op < static_cast<uint8_t>(NameOp::kPublish) ||
                 op > static_cast<uint8_t>(NameOp::kUnpublish))) {
    r.fail("operation " + std::to_string(op) + " is not 1 (publish), 2 (lookup) or 3 (unpublish)");
  }
  m->op = static_cast<NameOp>(op);
  m->host = 0;
  m->id = r.u32("request id");
  m->rank = r.rank();
  const uint8_t flags = r.u8("flags");
  if (r.ok() && flags > 3) {
    r.fail("flags are " + std::to_string(flags) + ", not of 1 (wait) and 2 (read once)");
  }
  m->wait = (flags & 1) != 0;
  m->once = (flags & 2) != 0;
  m->family = r.str("family");
  m->publisher = r.str("publisher");
  get_name_pairs(r, "name list", &m->pairs);
  return r.finish();
}

bool decode(const Frame& f, NameAnswer* m, std::string* error) {
  Reader r(f, FrameType::kNameAnswer, error);
  m->host = 0;
  m->id = r.u32("request id");
  m->rank = r.rank();
  m->family = r.str("family");
  const uint8_t status = r.u8("status");
  if (r.ok() && status > static_cast<uint8_t>(NameStatus::kRefused)) {
    r.fail("status " + std::to_string(status) + " out of range");
  }
  m->status = static_cast<NameStatus>(status);
  m->key = r.str("name");
  m->error = r.str("error");
  get_name_pairs(r, "found list", &m->found);
  return r.finish();
}

bool decode(const Frame& f, PmixCollectiveIn* m, std::string* error) {
  Reader r(f, FrameType::kPmixConnectIn, error);
  const uint8_t op = r.u8("operation");
  if (r.ok() && (op < static_cast<uint8_t>(PmixCollectiveOp::kConnect) ||
                 op > static_cast<uint8_t>(PmixCollectiveOp::kFence))) {
    r.fail("operation " + std::to_string(op) + " is not 1 (connect), 2 (disconnect) or 3 (fence)");
  }
  m->op = static_cast<PmixCollectiveOp>(op);
  m->host = 0;
  m->id = r.u32("request id");
  const size_t n = r.count("rank list", 4);
  m->ranks.clear();
  m->ranks.reserve(n);
  for (size_t i = 0; i < n && r.ok(); ++i) m->ranks.push_back(r.rank("participant"));
  m->data = r.blob("data");
  return r.finish();
}

bool decode(const Frame& f, PmixCollectiveOut* m, std::string* error) {
  Reader r(f, FrameType::kPmixConnectOut, error);
  m->host = 0;
  m->id = r.u32("request id");
  const uint8_t ok = r.u8("outcome");
  if (r.ok() && ok > 1) r.fail("outcome is " + std::to_string(ok) + ", not 0 or 1");
  m->ok = ok == 1;
  m->error = r.str("error");
  m->data = r.blob("data");
  return r.finish();
}

void FrameReader::push(const uint8_t* bytes, size_t n) {
  if (!error_.empty() || n == 0) return;
  if (head_ == buf_.size()) {
    buf_.clear();
    head_ = 0;
  } else if (head_ > 65536 && head_ > buf_.size() / 2) {
    // Consumed bytes are dropped once they outweigh the rest, so each byte
    // moves a bounded number of times.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  buf_.insert(buf_.end(), bytes, bytes + n);
}

bool FrameReader::next(Frame* out) {
  if (!error_.empty()) return false;
  const size_t have = buf_.size() - head_;
  if (have < 4) return false;
  const uint8_t* p = buf_.data() + head_;
  const uint32_t len = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  if (len == 0) {
    error_ = "frame of length 0";
    return false;
  }
  if (len > max_frame_) {
    error_ = "frame of " + std::to_string(len) + " bytes above the limit of " +
             std::to_string(max_frame_);
    return false;
  }
  if (have < 5) return false;
  if (!known_frame_type(p[4])) {
    char why[48];
    snprintf(why, sizeof why, "unknown frame type 0x%02x", p[4]);
    error_ = why;
    return false;
  }
  if (have - 4 < len) return false;
  out->type = static_cast<FrameType>(p[4]);
  out->payload.assign(p + 5, p + 4 + len);
  head_ += 4 + size_t{len};
  return true;
}

}  // namespace zr
