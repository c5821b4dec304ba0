// The launcher's protocol engine against whatever connections may send, in
// any split across reads and interleaved across up to eight connections.
//
// Input: a 3-byte header, then events.
//   0  ranks, 1 + value % 6
//   1  switches: 0x01 debugger tables, 0x02 aggregation, 0x04 a hello time
//      limit of 1 s, 0x08 a silence limit of 1 s; the high nibble names a
//      connection slot whose peer check fails (8 and above: none)
//   2  largest address length accepted, 4 * value
//   events, each one byte: the low 2 bits say what, the next 3 bits which
//   connection slot
//     0  open (ignored while the slot is open)
//     1  data: a length byte, then that many bytes (fewer at the end)
//     2  close by the peer (ignored unless open)
//     3  tick: a byte, then the clock moves on by 10 ms times its value
//   Every data event moves the clock on by 1 ms.
//
// The checking sink verifies what the engine reports against a model kept
// from the input alone: at most one report that ends the job and nothing at
// all after it; every rejection closed at once and never a rank's winning
// connection; each rank claimed once, by a connection whose hello is valid;
// one reply, the same buffer for every rank, with the size and the bytes
// the hellos call for; barrier releases only after the table and to every
// rank at once; acknowledgements only for finalizes sent; no byte to a
// closed connection; hello and silence limits enforced, and not early.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "protocol_engine.hpp"

namespace {

using zr::ConnId;
using zr::Milestone;
using zr::SharedBytes;

constexpr int kSlots = 8;
constexpr int64_t kLimitMs = 1000;
// Aggregation counts that make tables beyond this are legal but only cost
// the fuzzer memory; inputs that ask for them are cut short.
constexpr int64_t kLargestTable = 1 << 20;

// ENGINE_FUZZ_TRACE=1 prints every event and callback, for replaying a crash.
const bool tracing = getenv("ENGINE_FUZZ_TRACE") != nullptr;
#define TRACE(...)                             \
  do {                                         \
    if (tracing) fprintf(stderr, __VA_ARGS__); \
  } while (0)

[[noreturn]] void broken(const char* what) {
  fprintf(stderr, "engine_fuzz: %s\n", what);
  abort();
}

uint32_t be32(const std::string& s, size_t at) {
  auto b = [&](size_t i) { return uint32_t{static_cast<unsigned char>(s[at + i])}; };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

struct ConnModel {
  ConnId id = 0;
  bool open = false;     // neither side has closed it
  bool asked = false;    // peer check asked
  bool refused = false;  // peer check failed
  int32_t rank = -1;     // rank it won
  int64_t opened_ms = 0;
  int64_t last_data_ms = 0;
  std::string fed;  // every byte given to the engine
  int replies = 0;
  int releases = 0;
  int acks = 0;
};

class Checker final : public zr::EngineSink {
 public:
  explicit Checker(const zr::EngineConfig& cfg)
      : cfg_(cfg), winners_(static_cast<size_t>(cfg.nprocs), -1) {}

  // ---- driving ----
  std::vector<ConnModel> conns;   // every connection opened; ConnId = index + 1
  std::array<int, kSlots> slots;  // the connection each slot holds, or -1
  int current = -1;               // connection whose bytes are being read
  int closing = -1;               // connection whose close is being reported
  int64_t now = 0;
  bool over = false;
  bool tables_sent = false;
  int64_t tables_ms = 0;
  int barrier_releases = 0;
  int pending_close = -1;  // connection rejected and not yet closed

  static int index_of(ConnId id) { return static_cast<int>(id) - 1; }

  // The connection must be open, or, where closing_ok, be the one whose
  // close is being reported.
  ConnModel& live(ConnId id, const char* what, bool closing_ok = false) {
    const int i = index_of(id);
    if (i < 0 || i >= static_cast<int>(conns.size()) ||
        (!conns[i].open && !(closing_ok && i == closing))) {
      broken(what);
    }
    return conns[i];
  }

  void quiet(const char* what) {
    if (over) broken(what);
    if (pending_close >= 0) broken("rejection not followed by its close");
  }

  // ---- EngineSink ----
  void send(ConnId id, const SharedBytes& bytes) override {
    TRACE("  send %lu %zu bytes\n", static_cast<unsigned long>(id), bytes ? bytes->size() : 0);
    quiet("reply after the job ended");
    ConnModel& c = live(id, "reply to a closed connection");
    if (!all_in_ || tables_sent) broken("reply outside the table hand-out");
    if (c.rank < 0 || ++c.replies != 1) broken("reply to a non-rank or twice");
    if (bytes == nullptr) broken("null reply");
    if (reply_ == nullptr) {
      reply_ = bytes;
      check_reply(*bytes);
    } else if (reply_ != bytes) {
      broken("ranks got different reply buffers");
    }
  }

  void send_byte(ConnId id, unsigned char byte) override {
    TRACE("  byte %lu '%c'\n", static_cast<unsigned long>(id), byte);
    quiet("byte after the job ended");
    ConnModel& c = live(id, "byte to a closed connection");
    if (c.rank < 0) broken("byte to a connection that is no rank");
    if (byte == 'f') {
      if (index_of(id) != current) broken("acknowledgement outside its connection's read");
      if (++c.acks > 1 || count_after_hello(c, 'f') < 1) broken("unasked acknowledgement");
    } else if (byte == 'b') {
      if (!tables_sent) broken("barrier release before the table");
      ++c.releases;
    } else {
      broken("unknown byte to a rank");
    }
  }

  void close(ConnId id) override {
    TRACE("  close %lu\n", static_cast<unsigned long>(id));
    if (over) broken("close after the job ended");
    ConnModel& c = live(id, "engine closed an unknown connection", true);
    if (c.rank >= 0) broken("engine closed a rank's connection");
    if (pending_close != index_of(id)) broken("close without a rejection");
    pending_close = -1;
    c.open = false;
  }

  bool peer_may_be(ConnId id, int32_t rank) override {
    TRACE("  peer check %lu as rank %d\n", static_cast<unsigned long>(id), rank);
    quiet("peer check after the job ended");
    ConnModel& c = live(id, "peer check for a closed connection");
    if (c.asked) broken("peer check asked twice");
    if (rank < 0 || rank >= cfg_.nprocs) broken("peer check for a rank out of range");
    c.asked = true;
    return !c.refused;
  }

  void bad_peer(ConnId id, const std::string& reason) override {
    TRACE("  bad peer %lu: %s\n", static_cast<unsigned long>(id), reason.c_str());
    quiet("rejection after the job ended");
    ConnModel& c = live(id, "rejection of a closed connection", true);
    if (c.rank >= 0) broken("a rank's connection rejected");
    if (reason.empty()) broken("rejection without a reason");
    if (reason.rfind("no hello within", 0) == 0 &&
        (cfg_.hello_timeout_ms == 0 || now < c.opened_ms + cfg_.hello_timeout_ms)) {
      broken("hello limit enforced early");
    }
    pending_close = index_of(id);
  }

  void rank_failed(int32_t rank, const std::string& reason) override {
    TRACE("  rank %d failed: %s\n", rank, reason.c_str());
    quiet("second report that ends the job");
    if (rank < 0 || rank >= cfg_.nprocs || winners_[rank] < 0) broken("failure of an unknown rank");
    if (reason.empty()) broken("failure without a reason");
    if (reason.rfind("silent", 0) == 0) {
      const ConnModel& c = winner(rank);
      if (!tables_sent || now <= std::max(c.last_data_ms, tables_ms) + cfg_.silence_limit_ms) {
        broken("silence reported early");
      }
    }
    over = true;
  }

  void job_aborted(int32_t rank, int32_t code) override {
    TRACE("  rank %d aborted with %d\n", rank, code);
    quiet("second report that ends the job");
    if (rank < 0 || rank >= cfg_.nprocs || winners_[rank] < 0) broken("abort by an unknown rank");
    const ConnModel& c = winner(rank);
    if (&c != &conns[current] || count_after_hello(c, 'a') < 1) broken("abort nobody asked for");
    over = true;
  }

  void milestone(Milestone what, int32_t rank) override {
    TRACE("  milestone %d rank %d\n", static_cast<int>(what), rank);
    quiet("milestone after the job ended");
    switch (what) {
      case Milestone::kRankConnected: {
        if (current < 0 || rank < 0 || rank >= cfg_.nprocs) broken("rank connected outside a read");
        if (winners_[rank] >= 0) broken("rank claimed twice");
        ConnModel& c = conns[current];
        if (c.rank >= 0 || c.refused) broken("connection claimed a rank it may not");
        check_hello(c, rank);
        c.rank = rank;
        winners_[rank] = current;
        ++connected_;
        break;
      }
      case Milestone::kAllHellosIn:
        if (connected_ != cfg_.nprocs || all_in_) broken("all hellos in too early or twice");
        all_in_ = true;
        break;
      case Milestone::kTablesSent:
        if (!all_in_ || tables_sent) broken("tables sent out of order");
        // A rank that finalized and closed before the table (no real
        // client does) has no connection left to send it to.
        for (int32_t r = 0; r < cfg_.nprocs; ++r) {
          const ConnModel& c = winner(r);
          if (c.replies != (c.open ? 1 : 0)) broken("a connected rank got no reply");
        }
        tables_sent = true;
        tables_ms = now;
        break;
      case Milestone::kBarrierReleased: {
        ++barrier_releases;
        for (int32_t r = 0; r < cfg_.nprocs; ++r) {
          const ConnModel& c = winner(r);
          if (c.open ? c.releases != barrier_releases : c.releases > barrier_releases) {
            broken("a release missed a rank or came twice");
          }
          if (count_after_hello(c, 'b') < static_cast<size_t>(barrier_releases))
            broken("release without barrier requests");
        }
        break;
      }
      case Milestone::kRankFinalized:
        if (rank < 0 || rank >= cfg_.nprocs || winners_[rank] < 0 || winner(rank).acks != 1) {
          broken("finalize milestone without its acknowledgement");
        }
        ++finalized_;
        break;
    }
  }

  // ---- after each event ----
  void check_limits(const zr::ProtocolEngine& e) {
    if (over) {
      if (e.next_deadline_ms() != -1) broken("deadline after the job ended");
      return;
    }
    for (const ConnModel& c : conns) {
      if (c.open && c.rank < 0 && cfg_.hello_timeout_ms > 0 &&
          now >= c.opened_ms + cfg_.hello_timeout_ms && last_tick_ == now) {
        broken("hello limit not enforced");
      }
    }
    if (tables_sent && cfg_.silence_limit_ms > 0 && last_tick_ == now) {
      for (int32_t r = 0; r < cfg_.nprocs; ++r) {
        const ConnModel& c = winner(r);
        if (c.acks == 0 && now > std::max(c.last_data_ms, tables_ms) + cfg_.silence_limit_ms) {
          broken("silence not detected");
        }
      }
    }
    if (e.ranks_connected() != connected_ || e.ranks_finalized() != finalized_ ||
        e.all_finalized() != (finalized_ == cfg_.nprocs)) {
      broken("counters disagree");
    }
    for (int32_t r = 0; r < cfg_.nprocs; ++r) {
      if (winners_[r] < 0) continue;
      const ConnModel& c = winner(r);
      if (c.open && e.rank_of(c.id) != r) broken("rank_of disagrees");
      if (cfg_.debugger_tables && e.reported_pid(r) != hello_pid(c)) broken("reported pid differs");
    }
  }

  void ticked() { last_tick_ = now; }

  const ConnModel& winner(int32_t rank) const {
    return conns[static_cast<size_t>(winners_[static_cast<size_t>(rank)])];
  }

 private:
  int64_t slot_bytes(int32_t count) const {
    return cfg_.aggregation ? (2 * int64_t{count} + 2) * 4 : 12;
  }
  size_t hello_size(int32_t addrlen) const {
    return 16 + static_cast<size_t>(addrlen) + (cfg_.debugger_tables ? 4 : 0);
  }
  int32_t hello_pid(const ConnModel& c) const {
    int32_t pid;
    memcpy(&pid, c.fed.data() + 16 + be32(c.fed, 8), 4);
    return pid;
  }
  size_t count_after_hello(const ConnModel& c, char byte) const {
    const size_t start = hello_size(static_cast<int32_t>(be32(c.fed, 8)));
    return start > c.fed.size() ? 0
                                : static_cast<size_t>(std::count(
                                      c.fed.begin() + static_cast<long>(start), c.fed.end(), byte));
  }

  void check_hello(const ConnModel& c, int32_t rank) {
    if (c.fed.size() < 16) broken("rank connected before its hello's words");
    const auto addrlen = static_cast<int32_t>(be32(c.fed, 8));
    const auto count = static_cast<int32_t>(be32(c.fed, 12));
    if (be32(c.fed, 0) != 2 || static_cast<int32_t>(be32(c.fed, 4)) != rank)
      broken("accepted a wrong hello");
    if (addrlen < 0 || addrlen > cfg_.max_addrlen) broken("accepted a bad address length");
    if (c.fed.size() < hello_size(addrlen)) broken("accepted a hello before all of it arrived");
    if (!cfg_.aggregation && count != 0) broken("accepted a count without aggregation");
    if (count < -1 || (connected_ > 0 && count != job_count_))
      broken("accepted a count that disagrees");
    if (slot_bytes(count) * cfg_.nprocs > INT32_MAX) broken("accepted a count beyond any table");
    job_count_ = count;
  }

  void check_reply(const std::vector<unsigned char>& got) {
    const auto slot = static_cast<size_t>(slot_bytes(job_count_));
    const auto n = static_cast<size_t>(cfg_.nprocs);
    std::string want(slot * n, '\0');
    for (size_t j = 0; j < n; ++j) {
      const ConnModel& c = winner(static_cast<int32_t>(j));
      const size_t addrlen = be32(c.fed, 8);
      want.replace(j * slot, std::min(slot, addrlen), c.fed, 16, std::min(slot, addrlen));
    }
    if (cfg_.debugger_tables) {
      for (size_t j = 0; j < n; ++j) {
        const int32_t pid = hello_pid(winner(static_cast<int32_t>(j)));
        want.append(reinterpret_cast<const char*>(&pid), 4);
      }
      std::string hosts;
      for (size_t j = 0; j < n; ++j) hosts += (j ? " " : "") + cfg_.rank_hosts[j];
      const uint32_t len = static_cast<uint32_t>(hosts.size() + 1);
      for (int shift = 24; shift >= 0; shift -= 8) want += static_cast<char>(len >> shift);
      want += hosts;
      want += '\0';
    }
    if (got.size() != want.size()) broken("reply of the wrong size");
    // An empty reply (a table of 0 bytes) has no data pointer to compare.
    if (!want.empty() && memcmp(got.data(), want.data(), want.size()) != 0) broken("reply bytes differ");
  }

  const zr::EngineConfig& cfg_;
  std::vector<int> winners_;  // rank -> the connection that claimed it, or -1
  int32_t connected_ = 0;
  int32_t finalized_ = 0;
  int32_t job_count_ = 0;
  bool all_in_ = false;
  int64_t last_tick_ = -1;
  SharedBytes reply_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  zr::EngineConfig cfg;
  cfg.nprocs = 1 + data[0] % 6;
  cfg.debugger_tables = data[1] & 0x01;
  cfg.aggregation = data[1] & 0x02;
  cfg.hello_timeout_ms = (data[1] & 0x04) ? kLimitMs : 0;
  cfg.silence_limit_ms = (data[1] & 0x08) ? kLimitMs : 0;
  const int refused_slot = data[1] >> 4;
  cfg.max_addrlen = 4 * data[2];
  for (int32_t r = 0; r < cfg.nprocs; ++r) cfg.rank_hosts.push_back("host" + std::to_string(r));

  Checker check(cfg);
  check.slots.fill(-1);
  zr::ProtocolEngine engine(cfg, check);

  size_t i = 3;
  while (i < size) {
    const uint8_t op = data[i++];
    const int slot = (op >> 2) % kSlots;
    if ((op & 3) == 0) {
      if (check.slots[slot] >= 0 && check.conns[check.slots[slot]].open) continue;
      ConnModel c;
      c.id = check.conns.size() + 1;
      c.open = true;
      c.refused = slot == refused_slot;
      c.opened_ms = check.now;
      check.slots[slot] = static_cast<int>(check.conns.size());
      check.conns.push_back(c);
      TRACE("%ld open %lu\n", static_cast<long>(check.now), static_cast<unsigned long>(c.id));
      engine.on_open(c.id, check.now);
      check.check_limits(engine);
      continue;
    }
    ConnModel closed_slot;  // stands in for a slot never opened
    const int index = check.slots[slot];
    ConnModel& c = index >= 0 ? check.conns[index] : closed_slot;
    switch (op & 3) {
      case 1: {
        if (i >= size) break;
        const size_t want = data[i++];
        const size_t n = std::min(want, size - i);
        const uint8_t* bytes = data + i;
        i += n;
        check.now += 1;
        if (!c.open) break;
        const size_t before = c.fed.size();
        c.fed.append(reinterpret_cast<const char*>(bytes), n);
        if (before < 16 && c.fed.size() >= 16 && cfg.aggregation) {
          const int64_t count = static_cast<int32_t>(be32(c.fed, 12));
          const int64_t table = (2 * count + 2) * 4 * cfg.nprocs;
          if (table > kLargestTable && table <= INT32_MAX) return 0;
        }
        if (n > 0) c.last_data_ms = check.now;
        TRACE("%ld data %lu: %zu bytes\n", static_cast<long>(check.now),
              static_cast<unsigned long>(c.id), n);
        check.current = index;
        engine.on_data(c.id, bytes, n, check.now);
        check.current = -1;
        break;
      }
      case 2:
        if (!c.open) break;
        c.open = false;
        // A connection that closes in its hello is rejected as it goes.
        TRACE("%ld close %lu\n", static_cast<long>(check.now), static_cast<unsigned long>(c.id));
        check.closing = index;
        engine.on_close(c.id, check.now);
        check.closing = -1;
        break;
      case 3:
        if (i >= size) break;
        check.now += 10 * int64_t{data[i++]};
        TRACE("%ld tick\n", static_cast<long>(check.now));
        engine.on_tick(check.now);
        check.ticked();
        break;
    }
    if (check.pending_close >= 0) broken("rejection not followed by its close");
    check.check_limits(engine);
  }
  return 0;
}
