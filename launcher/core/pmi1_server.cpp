#include "pmi1_server.hpp"

#include <stdio.h>

#include <unordered_map>
#include <utility>

#include "pmi1_wire.hpp"

// Decisions worth knowing when driving the server:
// - PMI-1 is lock-step: a rank waits for each reply. A line that arrives
//   while its rank waits in a barrier ends the job rather than being queued
//   without bound.
// - A put that repeats a key with the same value is accepted, with another
//   value refused (error reply). Only keys already in this host's copy or
//   put here in this fence can be checked here; the job's merge catches two
//   hosts putting the same key in one fence.
// - A stream that ends before its rank said anything is a program that
//   does not use PMI: nothing is reported.
// - Bytes after finalize are ignored, as a finalized rank has no more use
//   for its stream.
// - publish_name, lookup_name and unpublish_name go to the job's name
//   service and the rank waits for its answer as it waits in a barrier: a
//   line in between ends the job. Their replies carry both rc (newer
//   clients) and info (older clients, which judge by info=ok alone).

namespace zr {

namespace {

constexpr size_t kRememberedRequest = 160;

// A service name is echoed in failure replies (twice: msg and info) and a
// port in a lookup's reply; both stay short enough for the reply to fit
// the 1024 bytes a client reads a line into.
constexpr size_t kPmi1ServiceMax = 255;
constexpr size_t kPmi1PortMax = 960;

struct RankState {
  int32_t rank = -1;
  std::string buf;  // bytes of an unfinished line
  std::string last; // start of the last request, for a message
  bool spoke = false;
  bool in_barrier = false;
  bool exchanged = false;  // a barrier released it: the address exchange is behind it
  bool in_multi_line = false;  // inside a refused spawn, until "endcmd"
  // Waiting for the name service's answer to request name_id.
  bool awaiting_name = false;
  uint32_t name_id = 0;
  NameOp name_op = NameOp::kLookup;
  std::string service;
  bool finalized = false;
  bool closed = false;
  int32_t appnum = 0;
};

struct Pending {
  std::string value;
  int32_t rank;
};

// Requests known to PMI-1 that this launcher refuses, with the reply
// command a client waits for.
struct Refused {
  std::string_view request;
  std::string_view reply;
  std::string_view why;
};
constexpr std::string_view kNoSpawn = "spawn is not supported by zavare_run's PMI-1 service";
constexpr Refused kRefused[] = {
    {"spawn", "spawn_result", kNoSpawn},
    {"create_kvs", "newkvs", "one key-value space per job"},
    {"destroy_kvs", "kvs_destroyed", "one key-value space per job"},
    {"getbyidx", "getbyidx_results", "key iteration is not supported"},
};

}  // namespace

struct Pmi1HostServer::Impl {
  Impl(Pmi1HostConfig c, Pmi1Sink& s) : cfg(std::move(c)), sink(s) {
    ranks.reserve(cfg.local_ranks.size());
    for (size_t i = 0; i < cfg.local_ranks.size(); ++i) {
      const int32_t r = cfg.local_ranks[i];
      if (index.count(r) != 0) continue;
      index.emplace(r, ranks.size());
      ranks.emplace_back();
      ranks.back().rank = r;
      ranks.back().appnum = i < cfg.appnums.size() ? cfg.appnums[i] : cfg.appnum;
    }
    for (auto& [key, value] : cfg.preset) kvs.insert_or_assign(key, value);
    cfg.preset.clear();
    nprocs_text = std::to_string(cfg.nprocs);
  }

  Pmi1HostConfig cfg;
  Pmi1Sink& sink;
  std::vector<RankState> ranks;
  std::unordered_map<int32_t, size_t> index;
  // The job's space as this host knows it after the last fence.
  std::unordered_map<std::string, std::string> kvs;
  // Puts made here since the last fence.
  std::unordered_map<std::string, Pending> pending;
  size_t in_barrier = 0;
  uint32_t last_name_id = 0;
  bool over = false;
  std::string nprocs_text;
  Pmi1Line parsed;  // reused: its field list keeps its capacity

  RankState* find(int32_t rank) {
    auto it = index.find(rank);
    return it == index.end() ? nullptr : &ranks[it->second];
  }
  const RankState* find(int32_t rank) const {
    auto it = index.find(rank);
    return it == index.end() ? nullptr : &ranks[it->second];
  }

  void fail(const RankState& r, const std::string& what, std::string_view sent) {
    over = true;
    sink.rank_failed(r.rank, "rank " + std::to_string(r.rank) + " " + what + ": '" +
                                 pmi1_excerpt(sent) + "'");
  }

  void reply(const RankState& r, const std::string& line) { sink.send(r.rank, line); }

  void data(int32_t rank, const char* bytes, size_t n) {
    RankState* r = find(rank);
    if (over || r == nullptr || r->finalized || r->closed || n == 0) return;
    r->spoke = true;
    size_t scanned = r->buf.size();
    r->buf.append(bytes, n);
    size_t start = 0;
    while (!over && !r->finalized) {
      const size_t nl = r->buf.find('\n', scanned);
      if (nl == std::string::npos) break;
      const std::string_view line(r->buf.data() + start, nl - start);
      if (line.size() > kPmi1LineMax) break;
      line_in(*r, line);
      start = scanned = nl + 1;
    }
    if (over || r->finalized) {
      r->buf.clear();
      return;
    }
    r->buf.erase(0, start);
    if (r->buf.size() > kPmi1LineMax) {
      fail(*r, "sent a PMI line longer than " + std::to_string(kPmi1LineMax) + " bytes",
           r->buf);
    }
  }

  void line_in(RankState& r, std::string_view line) {
    r.last.assign(line.substr(0, kRememberedRequest));
    if (r.in_barrier) {
      fail(r, "sent a PMI request while waiting in a barrier", line);
      return;
    }
    if (r.awaiting_name) {
      fail(r, "sent a PMI request while waiting for the name service", line);
      return;
    }
    if (r.in_multi_line) {
      // The body of a refused spawn: only its end matters.
      if (is_pmi1_multi_line_end(line)) {
        r.in_multi_line = false;
        reply(r, pmi1_error_reply("spawn_result", kNoSpawn));
      }
      return;
    }
    const std::string why = parse_pmi1_line(line, &parsed);
    if (!why.empty()) {
      fail(r, "sent a malformed PMI line (" + why + ")", line);
      return;
    }
    if (parsed.multi_line) {
      if (parsed.command == "spawn") {
        r.in_multi_line = true;
      } else {
        fail(r, "sent an unknown PMI command", line);
      }
      return;
    }
    request(r, line);
  }

  // A required field, or nullptr after ending the job over its absence.
  const std::string_view* need(RankState& r, std::string_view key, std::string_view line) {
    const std::string_view* v = parsed.find(key);
    if (v == nullptr) {
      fail(r, "sent a malformed PMI line (" + std::string(parsed.command) + " without " +
                  std::string(key) + ")",
           line);
    }
    return v;
  }

  void request(RankState& r, std::string_view line) {
    const std::string_view cmd = parsed.command;
    if (cmd == "init") {
      init(r, line);
    } else if (cmd == "get_maxes") {
      reply(r, pmi1_reply("maxes", {{"rc", "0"},
                                    {"kvsname_max", std::to_string(kPmi1KvsNameMax)},
                                    {"keylen_max", std::to_string(kPmi1KeyMax)},
                                    {"vallen_max", std::to_string(kPmi1ValueMax)}}));
    } else if (cmd == "get_appnum") {
      reply(r, pmi1_reply("appnum", {{"rc", "0"}, {"appnum", std::to_string(r.appnum)}}));
    } else if (cmd == "get_my_kvsname") {
      reply(r, pmi1_reply("my_kvsname", {{"rc", "0"}, {"kvsname", cfg.kvsname}}));
    } else if (cmd == "get_universe_size") {
      reply(r, pmi1_reply("universe_size", {{"rc", "0"}, {"size", nprocs_text}}));
    } else if (cmd == "put") {
      put(r, line);
    } else if (cmd == "get") {
      get(r, line);
    } else if (cmd == "barrier_in") {
      barrier_in(r);
    } else if (cmd == "publish_name") {
      name_request(r, NameOp::kPublish, line);
    } else if (cmd == "lookup_name") {
      name_request(r, NameOp::kLookup, line);
    } else if (cmd == "unpublish_name") {
      name_request(r, NameOp::kUnpublish, line);
    } else if (cmd == "finalize") {
      r.finalized = true;
      reply(r, pmi1_reply("finalize_ack", {{"rc", "0"}}));
      sink.rank_finalized(r.rank);
    } else if (cmd == "abort") {
      abort(r);
    } else {
      for (const Refused& x : kRefused) {
        if (cmd == x.request) {
          reply(r, pmi1_error_reply(x.reply, x.why));
          return;
        }
      }
      fail(r, "sent an unknown PMI command", line);
    }
  }

  void init(RankState& r, std::string_view line) {
    const std::string_view* version = need(r, "pmi_version", line);
    if (version == nullptr) return;
    const std::string_view* subversion = need(r, "pmi_subversion", line);
    if (subversion == nullptr) return;
    int v = 0, sub = 0;
    if (!parse_pmi1_int(*version, &v) || !parse_pmi1_int(*subversion, &sub)) {
      fail(r, "sent a malformed PMI line (version is not a number)", line);
      return;
    }
    if (v != 1 || sub < 0 || sub > 1) {
      reply(r, pmi1_reply("response_to_init",
                          {{"rc", "-1"},
                           {"msg", "version_" + std::to_string(v) + "." + std::to_string(sub) +
                                       "_not_supported"},
                           {"pmi_version", "1"},
                           {"pmi_subversion", "1"}}));
      return;
    }
    reply(r, pmi1_reply("response_to_init",
                        {{"rc", "0"}, {"pmi_version", "1"}, {"pmi_subversion", *subversion}}));
    sink.rank_initialized(r.rank);
  }

  // Why a key or value cannot go in, or empty.
  static std::string refuse_put(std::string_view key, std::string_view value) {
    if (key.empty()) return "empty key";
    if (key.size() >= kPmi1KeyMax) {
      return "key longer than " + std::to_string(kPmi1KeyMax - 1) + " bytes";
    }
    if (value.size() >= kPmi1ValueMax) {
      return "value longer than " + std::to_string(kPmi1ValueMax - 1) + " bytes";
    }
    if (value.find_first_of(" \t") != std::string_view::npos) return "value with blanks";
    return {};
  }

  void put(RankState& r, std::string_view line) {
    const std::string_view* name = need(r, "kvsname", line);
    if (name == nullptr) return;
    const std::string_view* key = need(r, "key", line);
    if (key == nullptr) return;
    const std::string_view* value = need(r, "value", line);
    if (value == nullptr) return;
    if (*name != cfg.kvsname) {
      reply(r, pmi1_error_reply("put_result", "unknown kvsname"));
      return;
    }
    if (const std::string why = refuse_put(*key, *value); !why.empty()) {
      reply(r, pmi1_error_reply("put_result", why));
      return;
    }
    const std::string k(*key);
    const std::string* had = nullptr;
    if (auto it = kvs.find(k); it != kvs.end()) had = &it->second;
    if (auto it = pending.find(k); had == nullptr && it != pending.end()) had = &it->second.value;
    if (had == nullptr) {
      pending.emplace(k, Pending{std::string(*value), r.rank});
    } else if (*had != *value) {
      reply(r, pmi1_error_reply("put_result", "key " + k + " already has another value"));
      return;
    }
    reply(r, pmi1_reply("put_result", {{"rc", "0"}}));
  }

  void get(RankState& r, std::string_view line) {
    const std::string_view* name = need(r, "kvsname", line);
    if (name == nullptr) return;
    const std::string_view* key = need(r, "key", line);
    if (key == nullptr) return;
    if (*name != cfg.kvsname) {
      reply(r, pmi1_error_reply("get_result", "unknown kvsname"));
      return;
    }
    auto it = kvs.find(std::string(*key));
    if (it == kvs.end()) {
      reply(r, pmi1_error_reply("get_result", "key not found"));
      return;
    }
    reply(r, pmi1_reply("get_result", {{"rc", "0"}, {"value", it->second}}));
  }

  static std::string_view name_reply(NameOp op) {
    return op == NameOp::kPublish ? "publish_result"
           : op == NameOp::kLookup ? "lookup_result"
                                   : "unpublish_result";
  }

  // Why a service name or port cannot travel on this wire, or empty.
  static std::string refuse_name(std::string_view service, const std::string_view* port) {
    if (service.empty()) return "empty service name";
    if (service.size() > kPmi1ServiceMax) {
      return "service name longer than " + std::to_string(kPmi1ServiceMax) + " bytes";
    }
    if (port == nullptr) return {};
    if (port->empty()) return "empty port";
    if (port->size() > kPmi1PortMax) {
      return "port longer than " + std::to_string(kPmi1PortMax) + " bytes";
    }
    // It goes back out as one field of a lookup's reply.
    if (port->find_first_of(" \t") != std::string_view::npos) return "port with blanks";
    return {};
  }

  void name_request(RankState& r, NameOp op, std::string_view line) {
    const std::string_view* service = need(r, "service", line);
    if (service == nullptr) return;
    const std::string_view* port = nullptr;
    if (op == NameOp::kPublish && (port = need(r, "port", line)) == nullptr) return;
    if (const std::string why = refuse_name(*service, port); !why.empty()) {
      reply(r, pmi1_info_error_reply(name_reply(op), why));
      return;
    }
    NameRequest req;
    req.op = op;
    req.id = ++last_name_id;
    req.rank = r.rank;
    req.family = kPmi1NameFamily;
    req.publisher = cfg.kvsname;
    req.pairs.push_back({std::string(*service), port == nullptr ? "" : std::string(*port)});
    r.awaiting_name = true;
    r.name_id = req.id;
    r.name_op = op;
    r.service.assign(*service);
    sink.names_request(std::move(req));
  }

  void name_answered(const NameAnswer& a) {
    RankState* r = find(a.rank);
    if (over || r == nullptr || !r->awaiting_name || r->name_id != a.id) return;
    r->awaiting_name = false;
    const std::string_view command = name_reply(r->name_op);
    std::string service;
    service.swap(r->service);
    if (r->closed || r->finalized) return;
    switch (a.status) {
      case NameStatus::kOk:
        if (r->name_op != NameOp::kLookup) {
          reply(*r, pmi1_reply(command, {{"rc", "0"}, {"info", "ok"}}));
        } else if (a.found.empty()) {
          reply(*r, pmi1_info_error_reply(command, "service " + service + " is not published"));
        } else {
          reply(*r, pmi1_reply(command, {{"rc", "0"}, {"info", "ok"}, {"port", a.found[0].value}}));
        }
        return;
      case NameStatus::kTaken:
        reply(*r, pmi1_info_error_reply(command, "service " + service + " is already published"));
        return;
      case NameStatus::kNotFound:
        reply(*r, pmi1_info_error_reply(
                      command, r->name_op == NameOp::kUnpublish
                                   ? "service " + service + " is not published by rank " +
                                         std::to_string(r->rank)
                                   : "service " + service + " is not published"));
        return;
      case NameStatus::kRefused:
        reply(*r, pmi1_info_error_reply(command, a.error));
        return;
    }
    reply(*r, pmi1_info_error_reply(command, "the name service gave no answer"));
  }

  void barrier_in(RankState& r) {
    r.in_barrier = true;
    if (++in_barrier < ranks.size()) return;
    Pmi1Puts puts;
    puts.reserve(pending.size());
    for (auto& [key, p] : pending) puts.push_back({key, std::move(p.value), p.rank});
    pending.clear();
    sink.fence_in(std::move(puts));
  }

  void abort(RankState& r) {
    int code = 1;
    const std::string_view* text = parsed.find("exitcode");
    if (text == nullptr) text = parsed.find("exit_code");
    if (text != nullptr && !parse_pmi1_int(*text, &code)) code = 1;
    const std::string_view* message = parsed.find("message");
    if (message == nullptr) message = parsed.find("error_msg");
    over = true;
    sink.job_aborted(r.rank, code, message == nullptr ? std::string() : pmi1_excerpt(*message));
  }

  void closed(int32_t rank) {
    RankState* r = find(rank);
    if (r == nullptr || r->closed) return;
    r->closed = true;
    if (over || r->finalized || !r->spoke) return;
    sink.rank_left_early(r->rank, pmi1_excerpt(r->buf.empty() ? r->last : r->buf));
  }

  void released(const Pmi1Puts& merged) {
    if (over || in_barrier < ranks.size()) return;
    for (const Pmi1Put& p : merged) kvs.insert_or_assign(p.key, p.value);
    in_barrier = 0;
    const std::string out = pmi1_reply("barrier_out", {{"rc", "0"}});
    for (RankState& r : ranks) {
      r.in_barrier = false;
      r.exchanged = true;
      if (!r.closed) reply(r, out);
    }
  }
};

Pmi1HostServer::Pmi1HostServer(Pmi1HostConfig config, Pmi1Sink& sink)
    : impl_(std::make_unique<Impl>(std::move(config), sink)) {}

Pmi1HostServer::~Pmi1HostServer() = default;

void Pmi1HostServer::on_data(int32_t rank, const char* bytes, size_t n) {
  impl_->data(rank, bytes, n);
}

void Pmi1HostServer::on_close(int32_t rank) { impl_->closed(rank); }

void Pmi1HostServer::fence_out(const Pmi1Puts& merged) { impl_->released(merged); }

void Pmi1HostServer::names_answer(const NameAnswer& answer) { impl_->name_answered(answer); }

bool Pmi1HostServer::over() const { return impl_->over; }

size_t Pmi1HostServer::kvs_keys() const { return impl_->kvs.size(); }

bool Pmi1HostServer::past_exchange(int32_t rank) const {
  const RankState* r = impl_->find(rank);
  return r != nullptr && r->exchanged && !r->in_barrier && !r->awaiting_name && r->buf.empty();
}

}  // namespace zr
