// The messages between the launcher and its agents, as bytes, with no I/O.
// A frame is a big-endian u32 length L of what follows, a type byte, and
// L-1 payload bytes. Inside payloads integers are big-endian; strings and
// byte blobs are a u32 length and the bytes; lists are a u32 count and the
// items. Decoders never read past the end, never allocate more than the
// bytes at hand can fill, and say what is wrong in lower case.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "name_service.hpp"
#include "pmi1_server.hpp"
#include "pmix_collectives.hpp"
#include "pmix_job_map.hpp"
#include "rank_server.hpp"
#include "stdin_target.hpp"

namespace zr {

constexpr uint32_t kLinkVersion = 1;
constexpr uint32_t kDefaultMaxFrame = uint32_t{1} << 30;

enum class FrameType : uint8_t {
  // agent -> launcher
  kAgentHello = 1,
  kRanksStarted = 2,
  kHellos = 3,
  kBarrierIn = 4,
  kFinalized = 5,
  kAbort = 6,
  kRankFailed = 7,
  kRankExited = 8,
  kMessage = 9,
  kOutput = 10,
  // both ways
  kHeartbeat = 11,
  // agent -> launcher
  kRankConnected = 12,
  kPmiFenceIn = 13,
  kStdinHold = 14,
  kRanksBound = 15,
  kPmixFenceIn = 16,
  kNameRequest = 17,
  kPmixConnectIn = 18,
  kSpawnRequest = 19,
  kSpawnStarted = 20,
  kDmodexRequest = 21,
  kDmodexData = 22,
  // launcher -> agent
  kLaunch = 32,
  kReply = 33,
  kBarrierRelease = 34,
  kStdin = 35,
  kEnd = 36,
  kPmiFenceOut = 37,
  kSignal = 38,
  kPmixFenceOut = 39,
  kNameAnswer = 40,
  kPmixConnectOut = 41,
  kSpawnLaunch = 42,
  kSpawnAnswer = 43,
  kSpawnGo = 44,
  kDmodexFetch = 45,
  kDmodexAnswer = 46,
};

// Whether a type byte names a frame type; its name for messages.
bool known_frame_type(uint8_t type);
const char* frame_type_name(FrameType type);

struct Frame {
  FrameType type = FrameType::kHeartbeat;
  std::vector<uint8_t> payload;
};

// First frame of an agent: who it is and that it belongs to this job.
struct AgentHello {
  uint32_t link_version = kLinkVersion;
  std::string software_version;
  std::vector<uint8_t> secret;
  std::string host;
};
struct RankPid {
  int32_t rank = 0;
  int32_t pid = 0;
};
struct RanksStarted {
  std::vector<RankPid> ranks;
};
struct HostHellos {
  std::vector<RankHello> hellos;
};
// A rank's hello was accepted on its host: the launcher's start-up deadline
// and its messages about ranks that never connected need to know.
struct RankConnected {
  int32_t rank = 0;
};
struct BarrierIn {};
struct RankFinalized {
  int32_t rank = 0;
};
struct JobAbort {
  int32_t rank = 0;
  int32_t code = 0;
};
struct RankFailed {
  int32_t rank = 0;
  std::string reason;
};
struct RankExited {
  static constexpr uint8_t kExited = 0, kSignaled = 1;
  int32_t rank = 0;
  int32_t pid = 0;
  uint8_t kind = kExited;
  int32_t value = 0;  // exit code or signal number
  // Why its end may be a failure beyond its status, for the launcher's
  // message (see JobEnd::rank_exited); usually empty.
  std::string note;
};
struct LinkMessage {
  std::string text;  // a line for the launcher's stderr, without its line end
};
struct RankOutput {
  static constexpr uint8_t kStdout = 1, kStderr = 2;
  int32_t rank = 0;
  uint8_t stream = kStdout;
  std::vector<uint8_t> bytes;
};
struct Heartbeat {};
// Every PMI-1 rank of the host is in a barrier: their puts since the last.
struct PmiFenceIn {
  Pmi1Puts puts;
};
// The host's ranks have more input waiting than they take (hold), or room
// again: the launcher sends STDIN to that host only while it has room.
struct StdinHold {
  bool hold = false;
};
// The CPUs ranks of the host were bound to (or may run on, unbound), in
// the taskset -c form.
struct RankCpus {
  int32_t rank = 0;
  std::string cpus;
};
struct RanksBound {
  std::vector<RankCpus> ranks;
};

struct LaunchRank {
  int32_t rank = 0;
  int32_t smp_id = 0;
  int32_t smp_process = 0;
  int32_t appnum = 0;  // the MPMD part it runs: 0, or an index into Launch::apps plus 1
  std::string cpu_slots;  // a rank file's slot= list; "": bound as Launch says
};
// The program of one MPMD part after the first.
struct LaunchApp {
  std::vector<std::string> argv;
  std::vector<std::string> env;  // NAME=VALUE, on top of the launch's
  std::string working_dir;       // empty: the launch's
};
struct Launch {
  static constexpr uint32_t kDebuggerTables = 1, kAggregation = 2, kTagOutput = 4, kPmi = 8;
  static constexpr uint32_t kTagHost = 16, kTimestamp = 32, kPmix = 64;
  // Ranks beyond the objects to bind to share them; every rank's CPUs are reported.
  static constexpr uint32_t kOversubscribeBinding = 128, kReportBindings = 256;
  // Ranks' standard output is a pipe, not a pseudo-terminal (--buffered).
  static constexpr uint32_t kBufferedOutput = 512;
  // High bits, so that flags added one by one after kBufferedOutput
  // never meet them.
  // Each rank's standard error is its standard output (--merge-stderr-to-stdout).
  static constexpr uint32_t kMergeStderr = uint32_t{1} << 20;
  // output_dir's files instead of the output, not as well (--output-files-only).
  static constexpr uint32_t kOutputFilesOnly = uint32_t{1} << 21;
  // Rank file slots count hardware threads, not cores (--use-hwthread-cpus).
  static constexpr uint32_t kHwthreadSlots = 1024;
  int32_t nprocs = 0;
  int32_t job_id = 0;
  int32_t timeout_s = 0;
  uint32_t flags = 0;
  std::string working_dir;
  std::vector<std::string> argv;
  std::vector<std::string> env;  // NAME=VALUE
  std::vector<LaunchRank> ranks;
  int32_t stdin_target = kStdinNone;  // a rank, or kStdinNone / kStdinAll
  // With kPmi: the job-wide PMI_process_mapping value (empty: none), so
  // that every host presets the same one.
  std::string pmi_process_mapping;
  // The longest address block a rank may send in its hello.
  int32_t max_addrlen = 64 * 1024;
  // MPMD: parts 1.. (argv, env and working_dir above are part 0's).
  std::vector<LaunchApp> apps;
  // --bind-to (a BindTo value) and --cpus-per-rank.
  int32_t bind_to = 0;
  int32_t cpus_per_rank = 1;
  // Absolute; when set each rank's standard output and error are copied to
  // files under it (OUTPUT_DIR/1/rank.R/stdout and stderr), or with
  // kOutputFilesOnly written there by the rank instead.
  std::string output_dir;
  // With kPmix: every serving host's name by index, and which host holds
  // each rank, for what the PMIx server tells its ranks of the job.
  std::vector<std::string> host_names;
  std::vector<RankRun> rank_runs;
  // With kPmix: every slot of the job's hosts, what MPI_UNIVERSE_SIZE
  // says and spawns fill; 0: the ranks.
  int32_t universe = 0;
  // -outfile-pattern, -errfile-pattern: each rank's standard output or
  // error goes to the file so named (see core/file_pattern); empty: none.
  std::string stdout_pattern;
  std::string stderr_pattern;
  // A ppr mapping bound to its object: this many consecutive ranks of the
  // host share each object (0: bound as cpus_per_rank says).
  int32_t ranks_per_object = 0;
};
struct Reply {
  std::vector<uint8_t> table;
};
struct BarrierRelease {};
// Every PMIx rank of the host is in a fence: the host's contribution, as
// the PMIx server library packed it; opaque here.
struct PmixFenceIn {
  std::vector<uint8_t> data;
};
// The PMIx fence completed job-wide: every host's contribution, in host
// order, as the server library expects them.
struct PmixFenceOut {
  std::vector<uint8_t> data;
};
struct StdinBytes {
  std::vector<uint8_t> bytes;  // empty: end of input
};
struct EndRanks {
  int32_t signal = 0;
};
// The PMI-1 fence completed job-wide: every host's puts, merged. The same
// bytes go to every host: encode once.
struct PmiFenceOut {
  Pmi1Puts puts;
};
// A signal zavare_run received that its ranks get too (SIGUSR1, SIGTSTP ...).
struct SignalRanks {
  int32_t signal = 0;
};

// Whole frames, header included.
std::vector<uint8_t> encode(const AgentHello& m);
std::vector<uint8_t> encode(const RanksStarted& m);
std::vector<uint8_t> encode(const HostHellos& m);
std::vector<uint8_t> encode(const RankConnected& m);
std::vector<uint8_t> encode(const BarrierIn& m);
std::vector<uint8_t> encode(const RankFinalized& m);
std::vector<uint8_t> encode(const JobAbort& m);
std::vector<uint8_t> encode(const RankFailed& m);
std::vector<uint8_t> encode(const RankExited& m);
std::vector<uint8_t> encode(const LinkMessage& m);
std::vector<uint8_t> encode(const RankOutput& m);
std::vector<uint8_t> encode(const Heartbeat& m);
std::vector<uint8_t> encode(const Launch& m);
std::vector<uint8_t> encode(const Reply& m);
std::vector<uint8_t> encode(const BarrierRelease& m);
std::vector<uint8_t> encode(const StdinBytes& m);
std::vector<uint8_t> encode(const EndRanks& m);
std::vector<uint8_t> encode(const PmiFenceIn& m);
std::vector<uint8_t> encode(const StdinHold& m);
std::vector<uint8_t> encode(const PmiFenceOut& m);
std::vector<uint8_t> encode(const RanksBound& m);
std::vector<uint8_t> encode(const SignalRanks& m);
std::vector<uint8_t> encode(const PmixFenceIn& m);
std::vector<uint8_t> encode(const PmixFenceOut& m);
// A rank's request to the job's name service (NAME_REQUEST, agent to
// launcher; the launcher sets its host) and the answer (NAME_ANSWER, back
// to the rank's host; host is not carried).
std::vector<uint8_t> encode(const NameRequest& m);
std::vector<uint8_t> encode(const NameAnswer& m);
// A host's part in a PMIx connect or disconnect (PMIX_CONNECT_IN, agent to
// launcher; the launcher sets its host) and its completion (PMIX_CONNECT_OUT,
// back to each host that took part; host is not carried).
std::vector<uint8_t> encode(const PmixCollectiveIn& m);
std::vector<uint8_t> encode(const PmixCollectiveOut& m);
// The same frame without a copy of the merged set.
std::vector<uint8_t> encode_pmi_fence_out(const Pmi1Puts& merged);

// A frame's payload as its message. False with *error set when the frame
// is of another type or its payload is malformed (short, an inner length
// past the end, a value out of range, bytes left over).
bool decode(const Frame& f, AgentHello* m, std::string* error);
bool decode(const Frame& f, RanksStarted* m, std::string* error);
bool decode(const Frame& f, HostHellos* m, std::string* error);
bool decode(const Frame& f, RankConnected* m, std::string* error);
bool decode(const Frame& f, BarrierIn* m, std::string* error);
bool decode(const Frame& f, RankFinalized* m, std::string* error);
bool decode(const Frame& f, JobAbort* m, std::string* error);
bool decode(const Frame& f, RankFailed* m, std::string* error);
bool decode(const Frame& f, RankExited* m, std::string* error);
bool decode(const Frame& f, LinkMessage* m, std::string* error);
bool decode(const Frame& f, RankOutput* m, std::string* error);
bool decode(const Frame& f, Heartbeat* m, std::string* error);
bool decode(const Frame& f, Launch* m, std::string* error);
bool decode(const Frame& f, Reply* m, std::string* error);
bool decode(const Frame& f, BarrierRelease* m, std::string* error);
bool decode(const Frame& f, StdinBytes* m, std::string* error);
bool decode(const Frame& f, EndRanks* m, std::string* error);
// Keys are refused empty or past the PMI-1 maxima, as are values, so that
// a host's copy holds only what its own ranks could have put.
bool decode(const Frame& f, PmiFenceIn* m, std::string* error);
bool decode(const Frame& f, StdinHold* m, std::string* error);
bool decode(const Frame& f, PmiFenceOut* m, std::string* error);
bool decode(const Frame& f, RanksBound* m, std::string* error);
bool decode(const Frame& f, SignalRanks* m, std::string* error);
bool decode(const Frame& f, PmixFenceIn* m, std::string* error);
bool decode(const Frame& f, PmixFenceOut* m, std::string* error);
bool decode(const Frame& f, NameRequest* m, std::string* error);
bool decode(const Frame& f, NameAnswer* m, std::string* error);
bool decode(const Frame& f, PmixCollectiveIn* m, std::string* error);
bool decode(const Frame& f, PmixCollectiveOut* m, std::string* error);

// Cuts a byte stream into frames. The buffer grows only with the bytes
// pushed, never by what a header claims. After an error (a zero or too
// long length, an unknown type) the stream cannot be trusted any more:
// next() returns false for good and error() says why.
class FrameReader {
 public:
  explicit FrameReader(uint32_t max_frame = kDefaultMaxFrame) : max_frame_(max_frame) {}
  void push(const uint8_t* bytes, size_t n);
  // The next whole frame, if there is one.
  bool next(Frame* out);
  const std::string& error() const { return error_; }
  // Bytes held that do not make a whole frame yet.
  size_t buffered() const { return buf_.size() - head_; }

 private:
  uint32_t max_frame_;
  std::vector<uint8_t> buf_;
  size_t head_ = 0;
  std::string error_;
};

}  // namespace zr
