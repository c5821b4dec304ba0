#include "protocol_engine.hpp"

#include <algorithm>
#include <utility>

#include "job_assembly.hpp"

namespace zr {

namespace {

RankServerConfig server_config(const EngineConfig& c) {
  RankServerConfig s;
  s.nprocs = c.nprocs;
  s.local_ranks.reserve(static_cast<size_t>(std::max<int32_t>(c.nprocs, 0)));
  for (int32_t r = 0; r < c.nprocs; ++r) s.local_ranks.push_back(r);
  s.debugger_tables = c.debugger_tables;
  s.aggregation = c.aggregation;
  s.max_addrlen = c.max_addrlen;
  s.hello_timeout_ms = c.hello_timeout_ms;
  s.silence_limit_ms = c.silence_limit_ms;
  return s;
}

JobAssemblyConfig assembly_config(EngineConfig&& c) {
  JobAssemblyConfig a;
  a.nprocs = c.nprocs;
  a.debugger_tables = c.debugger_tables;
  a.aggregation = c.aggregation;
  a.rank_hosts = std::move(c.rank_hosts);
  a.hosts = 1;
  return a;
}

}  // namespace

// The one host's upward reports go straight to the assembly, and its
// answers straight back down, inside the call that caused them.
struct ProtocolEngine::Impl final : RankServerSink {
  Impl(EngineConfig c, EngineSink& s)
      : sink(s), server(server_config(c), *this), assembly(assembly_config(std::move(c))) {}

  EngineSink& sink;
  RankServer server;
  JobAssembly assembly;
  int64_t now_ms = 0;  // of the entry point being served

  void send(ConnId conn, const SharedBytes& bytes) override { sink.send(conn, bytes); }
  void send_byte(ConnId conn, unsigned char byte) override { sink.send_byte(conn, byte); }
  void close(ConnId conn) override { sink.close(conn); }
  bool peer_may_be(ConnId conn, int32_t rank) override { return sink.peer_may_be(conn, rank); }
  void bad_peer(ConnId conn, const std::string& reason) override { sink.bad_peer(conn, reason); }
  void rank_failed(int32_t rank, const std::string& reason) override {
    sink.rank_failed(rank, reason);
  }
  void job_aborted(int32_t rank, int32_t code) override { sink.job_aborted(rank, code); }
  void rank_connected(int32_t rank) override { sink.milestone(Milestone::kRankConnected, rank); }

  void hellos_in(std::vector<RankHello> hellos) override {
    // The server has checked every hello against the same rules already.
    if (!assembly.add_hellos(0, std::move(hellos)).empty() || !assembly.complete()) return;
    sink.milestone(Milestone::kAllHellosIn, -1);
    server.deliver_reply(assembly.reply(), now_ms);
    sink.milestone(Milestone::kTablesSent, -1);
  }

  void barrier_in() override {
    std::string ignored;
    if (assembly.barrier_in(0, &ignored) && server.release_barrier()) {
      sink.milestone(Milestone::kBarrierReleased, -1);
    }
  }

  void rank_finalized(int32_t rank) override {
    sink.milestone(Milestone::kRankFinalized, rank);
  }
};

ProtocolEngine::ProtocolEngine(EngineConfig config, EngineSink& sink)
    : impl_(std::make_unique<Impl>(std::move(config), sink)) {}

ProtocolEngine::~ProtocolEngine() = default;

void ProtocolEngine::on_open(ConnId conn, int64_t now_ms) { impl_->server.on_open(conn, now_ms); }

void ProtocolEngine::on_data(ConnId conn, const unsigned char* bytes, size_t n, int64_t now_ms) {
  impl_->now_ms = now_ms;
  impl_->server.on_data(conn, bytes, n, now_ms);
}

void ProtocolEngine::on_close(ConnId conn, int64_t now_ms) {
  impl_->now_ms = now_ms;
  impl_->server.on_close(conn, now_ms);
}

void ProtocolEngine::on_tick(int64_t now_ms) {
  impl_->now_ms = now_ms;
  impl_->server.on_tick(now_ms);
}

int64_t ProtocolEngine::next_deadline_ms() const { return impl_->server.next_deadline_ms(); }

int32_t ProtocolEngine::ranks_connected() const { return impl_->server.ranks_connected(); }

int32_t ProtocolEngine::ranks_finalized() const { return impl_->server.ranks_finalized(); }

bool ProtocolEngine::all_finalized() const { return impl_->server.all_finalized(); }

int32_t ProtocolEngine::rank_of(ConnId conn) const { return impl_->server.rank_of(conn); }

int32_t ProtocolEngine::reported_pid(int32_t rank) const {
  return impl_->server.reported_pid(rank);
}

}  // namespace zr
