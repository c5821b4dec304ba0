#include "rank_server.hpp"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <queue>
#include <unordered_map>
#include <utility>

#include "hello_count.hpp"

#include "duration_text.hpp"
#include "wire_format.hpp"

// Decisions worth knowing when driving the server:
// - A rank is claimed when its whole hello (words, address block and, with
//   debugger tables, process id) has arrived and passed every check. Two
//   connections naming the same rank may both be in their hellos; the first
//   to complete wins and the other is then refused as "already connected".
//   A connection that names a rank and stalls cannot lock the genuine rank
//   out.
// - Only the first min(slot, addrlen) bytes of an address block are kept as
//   they arrive: the rest could never reach the table. The slot follows the
//   job's rank count, not this host's.
// - The aggregation count is checked against the first accepted hello on
//   this host; agreement across hosts is the job assembly's to check.
// - Once the server has reported that the job must end (rank_failed or
//   job_aborted) it goes quiet: it keeps forgetting connections that close,
//   but reads no more bytes and reports nothing more, so the owner's first
//   message stays the only one.
// - A connection that closes before completing its hello is reported as a
//   bad peer, followed by close(conn) like every bad peer: the owner must
//   treat that close as a no-op for a connection it is already closing.
// - Control bytes before the table are a failure: a client waiting for its
//   table cannot speak, so they come from something else, which must not
//   finalize the rank.

namespace zr {

namespace {

// The client's own definitions of the wire format: one source of truth.
constexpr uint32_t kVersion = pmgr::kPmgrVersion;
constexpr size_t kWordsSize = pmgr::kHelloWordsSize;
constexpr int64_t kNoDeadline = -1;

enum class Phase : uint8_t {
  kWords,      // the hello's four words
  kAddress,    // the address block
  kPid,        // the process id (debugger tables only)
  kControl,    // accepted; control bytes
  kAbortCode,  // the four code bytes after "a"
  kFinalized,  // acknowledged; further bytes are ignored
};

using pmgr::get_be32;

int64_t add_saturating(int64_t a, int64_t b) {
  return a > std::numeric_limits<int64_t>::max() - b
             ? std::numeric_limits<int64_t>::max()
             : a + b;
}

// Bytes per rank in the address table, or -1 when the whole table would not
// fit in a signed 32-bit size.
struct Conn {
  uint64_t serial = 0;  // tells a reused ConnId from the one a deadline names
  int32_t rank = -1;    // as named by the hello; claimed once accepted
  int32_t local = -1;   // the rank's index among the local ranks
  int32_t addrlen = 0;
  int32_t count = 0;
  int32_t addr_got = 0;
  int32_t keep = 0;     // leading address bytes that reach the table
  Phase phase = Phase::kWords;
  uint8_t got = 0;      // bytes of buf filled in the current phase
  unsigned char buf[kWordsSize] = {};
  std::vector<uint8_t> addr;

  bool accepted() const { return phase >= Phase::kControl; }
};

struct RankState {
  ConnId conn = 0;
  int64_t last_heard_ms = 0;
  int32_t pid = 0;
  int32_t count = 0;
  bool accepted = false;
  bool has_conn = false;
  bool in_barrier = false;
  bool finalized = false;
  std::vector<uint8_t> addr;  // kept bytes, handed up with the hellos
};

struct HelloDeadline {
  int64_t at_ms;
  ConnId conn;
  uint64_t serial;
  bool operator>(const HelloDeadline& o) const { return at_ms > o.at_ms; }
};

}  // namespace

struct RankServer::Impl {
  Impl(RankServerConfig c, RankServerSink& s)
      : cfg(std::move(c)),
        sink(s),
        nprocs(std::max<int32_t>(cfg.nprocs, 0)),
        local_of(static_cast<size_t>(nprocs), -1),
        ranks(cfg.local_ranks.size()) {
    for (size_t i = 0; i < cfg.local_ranks.size(); ++i) {
      const int32_t r = cfg.local_ranks[i];
      if (r >= 0 && r < nprocs) local_of[static_cast<size_t>(r)] = static_cast<int32_t>(i);
    }
    local_count = static_cast<int32_t>(ranks.size());
  }

  RankServerConfig cfg;
  RankServerSink& sink;
  int32_t nprocs;
  int32_t local_count = 0;
  std::vector<int32_t> local_of;  // job rank -> local index, -1 elsewhere
  std::vector<RankState> ranks;   // by local index
  std::unordered_map<ConnId, Conn> conns;
  std::priority_queue<HelloDeadline, std::vector<HelloDeadline>,
                      std::greater<HelloDeadline>>
      hello_deadlines;
  uint64_t next_serial = 1;

  int32_t accepted = 0;
  int32_t finalized = 0;
  int32_t in_barrier = 0;
  // The aggregation count every hello must carry, once known.
  bool count_known = false;
  int32_t host_count = 0;
  bool hellos_reported = false;
  bool tables_sent = false;
  // Silence is checked by a full scan no earlier than this; bytes only move
  // the true deadline later, so scanning early is merely wasted work.
  int64_t silence_check_ms = kNoDeadline;
  bool over = false;

  int32_t local_index(int32_t rank) const {
    return rank >= 0 && rank < nprocs ? local_of[static_cast<size_t>(rank)] : -1;
  }

  void reject(ConnId id, const std::string& reason) {
    conns.erase(id);
    sink.bad_peer(id, reason);
    sink.close(id);
  }

  void fail(int32_t rank, const std::string& reason) {
    over = true;
    sink.rank_failed(rank, reason);
  }

  // Checks of the four words; empty when they pass.
  std::string check_words(ConnId id, Conn& c) {
    char why[160];
    const uint32_t version = get_be32(c.buf);
    const auto rank = static_cast<int32_t>(get_be32(c.buf + 4));
    const auto addrlen = static_cast<int32_t>(get_be32(c.buf + 8));
    const auto count = static_cast<int32_t>(get_be32(c.buf + 12));
    if (version != kVersion) {
      snprintf(why, sizeof why, "version %" PRIu32 ", expected %" PRIu32, version, kVersion);
      return why;
    }
    if (rank < 0 || rank >= nprocs) {
      snprintf(why, sizeof why, "rank %" PRId32 " outside 0..%" PRId32, rank, nprocs - 1);
      return why;
    }
    const int32_t local = local_index(rank);
    if (local < 0) {
      snprintf(why, sizeof why, "rank %" PRId32 " does not run on this host", rank);
      return why;
    }
    if (ranks[static_cast<size_t>(local)].accepted) {
      snprintf(why, sizeof why, "rank %" PRId32 " already connected", rank);
      return why;
    }
    if (!sink.peer_may_be(id, rank)) {
      snprintf(why, sizeof why, "not the process started as rank %" PRId32, rank);
      return why;
    }
    if (addrlen < 0) {
      snprintf(why, sizeof why, "address length %" PRId32 " is negative", addrlen);
      return why;
    }
    if (addrlen > cfg.max_addrlen) {
      snprintf(why, sizeof why, "address length %" PRId32 " above the limit %" PRId32,
               addrlen, cfg.max_addrlen);
      return why;
    }
    int64_t slot = 0;
    if (std::string bad = hello_count_error(nprocs, cfg.aggregation, count, job_count(), &slot);
        !bad.empty()) {
      return bad;
    }
    c.rank = rank;
    c.local = local;
    c.addrlen = addrlen;
    c.count = count;
    c.keep = static_cast<int32_t>(std::min<int64_t>(addrlen, slot));
    return {};
  }

  int32_t job_count() const { return count_known ? host_count : kCountUnknown; }

  // The hello is in: claim the rank unless another connection completed a
  // hello for it (or set a different count) meanwhile. False when refused.
  bool complete_hello(ConnId id, Conn& c, int64_t now_ms) {
    RankState& r = ranks[static_cast<size_t>(c.local)];
    int64_t slot = 0;
    std::string why = hello_count_error(nprocs, cfg.aggregation, c.count, job_count(), &slot);
    if (r.accepted) why = "rank " + std::to_string(c.rank) + " already connected";
    if (!why.empty()) {
      reject(id, why);
      return false;
    }
    if (cfg.debugger_tables) memcpy(&r.pid, c.buf, sizeof r.pid);
    r.conn = id;
    r.accepted = r.has_conn = true;
    r.last_heard_ms = now_ms;
    r.count = c.count;
    r.addr = std::move(c.addr);
    c.addr = std::vector<uint8_t>();
    c.phase = Phase::kControl;
    c.got = 0;
    if (cfg.aggregation && !count_known) host_count = c.count;
    count_known = true;
    ++accepted;
    sink.rank_connected(c.rank);
    if (accepted == local_count && !over) report_hellos();
    return true;
  }

  void report_hellos() {
    std::vector<RankHello> hellos(ranks.size());
    for (size_t i = 0; i < ranks.size(); ++i) {
      RankState& r = ranks[i];
      hellos[i].rank = cfg.local_ranks[i];
      hellos[i].count = r.count;
      hellos[i].pid = r.pid;
      hellos[i].addr = std::move(r.addr);
      r.addr = std::vector<uint8_t>();
    }
    hellos_reported = true;
    // The owner may answer from inside this call (a single host does).
    sink.hellos_in(std::move(hellos));
  }

  bool deliver(const SharedBytes& reply, int64_t now_ms) {
    if (!hellos_reported || tables_sent || over) return false;
    tables_sent = true;
    for (RankState& r : ranks) {
      if (r.has_conn) sink.send(r.conn, reply);
      r.last_heard_ms = std::max(r.last_heard_ms, now_ms);
    }
    if (cfg.silence_limit_ms > 0) silence_check_ms = silence_deadline(now_ms);
    return true;
  }

  // First moment at which a rank last heard at this time counts as silent.
  int64_t silence_deadline(int64_t last_heard_ms) const {
    return add_saturating(add_saturating(last_heard_ms, cfg.silence_limit_ms), 1);
  }

  bool release() {
    if (over || in_barrier != local_count || local_count == 0) return false;
    in_barrier = 0;
    for (RankState& r : ranks) {
      r.in_barrier = false;
      if (r.has_conn) sink.send_byte(r.conn, 'b');
    }
    return true;
  }

  // One control byte of an accepted rank. False when the job must end.
  bool control_byte(ConnId id, Conn& c, unsigned char byte) {
    RankState& r = ranks[static_cast<size_t>(c.local)];
    if (!tables_sent) {
      char reason[64];
      snprintf(reason, sizeof reason, "sent control byte 0x%02x before its table", byte);
      fail(c.rank, reason);
      return false;
    }
    switch (byte) {
      case 'l':
        return true;
      case 'b':
        if (r.in_barrier) {
          fail(c.rank, "entered a barrier twice");
          return false;
        }
        r.in_barrier = true;
        if (++in_barrier == local_count) sink.barrier_in();
        return !over;
      case 'a':
        c.phase = Phase::kAbortCode;
        c.got = 0;
        return true;
      case 'f':
        sink.send_byte(id, 'f');
        c.phase = Phase::kFinalized;
        r.finalized = true;
        ++finalized;
        sink.rank_finalized(c.rank);
        return true;
      default: {
        char why[64];
        snprintf(why, sizeof why, "sent an unknown control byte 0x%02x", byte);
        fail(c.rank, why);
        return false;
      }
    }
  }

  // Fills buf up to `want` bytes; true once it holds them.
  static bool gather(Conn& c, size_t want, const unsigned char* bytes, size_t n,
                     size_t& i) {
    const size_t take = std::min(want - c.got, n - i);
    memcpy(c.buf + c.got, bytes + i, take);
    c.got = static_cast<uint8_t>(c.got + take);
    i += take;
    return c.got == want;
  }

  void data(ConnId id, const unsigned char* bytes, size_t n, int64_t now_ms) {
    if (over) return;
    auto it = conns.find(id);
    if (it == conns.end()) return;
    Conn& c = it->second;
    if (c.accepted() && n > 0) {
      RankState& r = ranks[static_cast<size_t>(c.local)];
      r.last_heard_ms = std::max(r.last_heard_ms, now_ms);
    }
    size_t i = 0;
    for (;;) {
      switch (c.phase) {
        case Phase::kWords: {
          if (i == n || !gather(c, kWordsSize, bytes, n, i)) return;
          const std::string why = check_words(id, c);
          if (!why.empty()) {
            reject(id, why);
            return;
          }
          c.phase = Phase::kAddress;
          c.got = 0;
          c.addr.reserve(static_cast<size_t>(c.keep));
          break;
        }
        case Phase::kAddress: {
          if (c.addr_got < c.addrlen) {
            if (i == n) return;
            const size_t take = std::min(static_cast<size_t>(c.addrlen - c.addr_got), n - i);
            if (c.addr_got < c.keep) {
              const size_t kept = std::min(take, static_cast<size_t>(c.keep - c.addr_got));
              c.addr.insert(c.addr.end(), bytes + i, bytes + i + kept);
            }
            c.addr_got += static_cast<int32_t>(take);
            i += take;
            if (c.addr_got < c.addrlen) return;
          }
          if (cfg.debugger_tables) {
            c.phase = Phase::kPid;
          } else if (!complete_hello(id, c, now_ms)) {
            return;
          }
          break;
        }
        case Phase::kPid:
          if (i == n || !gather(c, 4, bytes, n, i)) return;
          if (!complete_hello(id, c, now_ms)) return;
          break;
        case Phase::kControl:
          if (i == n || over) return;
          if (!control_byte(id, c, bytes[i++])) return;
          break;
        case Phase::kAbortCode:
          if (i == n || !gather(c, 4, bytes, n, i)) return;
          {
            int32_t code;
            memcpy(&code, c.buf, sizeof code);
            over = true;
            sink.job_aborted(c.rank, code);
          }
          return;
        case Phase::kFinalized:
          return;
      }
    }
  }

  void closed(ConnId id) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    const Conn c = std::move(it->second);
    conns.erase(it);
    if (!c.accepted()) {
      if (!over) {
        sink.bad_peer(id, "connection closed before its hello");
        sink.close(id);
      }
      return;
    }
    RankState& r = ranks[static_cast<size_t>(c.local)];
    r.has_conn = false;
    if (!r.finalized && !over) fail(c.rank, "closed its connection before finalizing");
  }

  void tick(int64_t now_ms) {
    if (over) return;
    while (!hello_deadlines.empty() && hello_deadlines.top().at_ms <= now_ms) {
      const HelloDeadline d = hello_deadlines.top();
      hello_deadlines.pop();
      auto it = conns.find(d.conn);
      if (it == conns.end() || it->second.serial != d.serial || it->second.accepted()) {
        continue;
      }
      reject(d.conn, "no hello within " + seconds_text(cfg.hello_timeout_ms) + " s");
    }
    if (silence_check_ms == kNoDeadline || now_ms < silence_check_ms) return;
    int64_t next = kNoDeadline;
    for (size_t j = 0; j < ranks.size(); ++j) {
      const RankState& r = ranks[j];
      if (r.finalized) continue;
      const int64_t due = silence_deadline(r.last_heard_ms);
      if (now_ms >= due) {
        silence_check_ms = kNoDeadline;
        fail(cfg.local_ranks[j], "silent for more than " + seconds_text(cfg.silence_limit_ms) + " s");
        return;
      }
      if (next == kNoDeadline || due < next) next = due;
    }
    silence_check_ms = next;
  }

  void excuse(int64_t now_ms) {
    if (over) return;
    for (RankState& r : ranks) r.last_heard_ms = std::max(r.last_heard_ms, now_ms);
    if (silence_check_ms != kNoDeadline) silence_check_ms = silence_deadline(now_ms);
    decltype(hello_deadlines) moved;
    while (!hello_deadlines.empty()) {
      HelloDeadline d = hello_deadlines.top();
      hello_deadlines.pop();
      d.at_ms = std::max(d.at_ms, add_saturating(now_ms, cfg.hello_timeout_ms));
      moved.push(d);
    }
    hello_deadlines = std::move(moved);
  }

  int64_t next_deadline() const {
    if (over) return kNoDeadline;
    int64_t next = silence_check_ms;
    if (!hello_deadlines.empty()) {
      const int64_t hello = hello_deadlines.top().at_ms;
      if (next == kNoDeadline || hello < next) next = hello;
    }
    return next;
  }
};

RankServer::RankServer(RankServerConfig config, RankServerSink& sink)
    : impl_(std::make_unique<Impl>(std::move(config), sink)) {}

RankServer::~RankServer() = default;

void RankServer::on_open(ConnId conn, int64_t now_ms) {
  Impl& m = *impl_;
  if (m.over) return;
  auto [it, inserted] = m.conns.try_emplace(conn);
  if (!inserted) return;
  it->second.serial = m.next_serial++;
  if (m.cfg.hello_timeout_ms > 0) {
    m.hello_deadlines.push(
        {add_saturating(now_ms, m.cfg.hello_timeout_ms), conn, it->second.serial});
  }
}

void RankServer::on_data(ConnId conn, const unsigned char* bytes, size_t n, int64_t now_ms) {
  impl_->data(conn, bytes, n, now_ms);
}

void RankServer::on_close(ConnId conn, int64_t) { impl_->closed(conn); }

void RankServer::on_tick(int64_t now_ms) { impl_->tick(now_ms); }

void RankServer::excuse_silence(int64_t now_ms) { impl_->excuse(now_ms); }

int64_t RankServer::next_deadline_ms() const { return impl_->next_deadline(); }

bool RankServer::deliver_reply(const SharedBytes& reply, int64_t now_ms) {
  return impl_->deliver(reply, now_ms);
}

bool RankServer::release_barrier() { return impl_->release(); }


int32_t RankServer::ranks_connected() const { return impl_->accepted; }

int32_t RankServer::ranks_finalized() const { return impl_->finalized; }

bool RankServer::all_finalized() const { return impl_->finalized == impl_->local_count; }


bool RankServer::said_hello(int32_t rank) const {
  const int32_t local = impl_->local_index(rank);
  return local >= 0 && impl_->ranks[static_cast<size_t>(local)].accepted;
}

int32_t RankServer::rank_of(ConnId conn) const {
  auto it = impl_->conns.find(conn);
  if (it == impl_->conns.end() || !it->second.accepted()) return -1;
  return it->second.rank;
}

int32_t RankServer::reported_pid(int32_t rank) const {
  const int32_t local = impl_->local_index(rank);
  if (!impl_->cfg.debugger_tables || local < 0) return 0;
  return impl_->ranks[static_cast<size_t>(local)].pid;
}

}  // namespace zr
