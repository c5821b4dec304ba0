#include "pmi1_single_host.hpp"

#include <utility>

#include "name_service.hpp"

namespace zr {

namespace {

Pmi1HostConfig every_rank(Pmi1HostConfig c) {
  if (c.local_ranks.empty()) {
    for (int32_t r = 0; r < c.nprocs; ++r) c.local_ranks.push_back(r);
  }
  return c;
}

}  // namespace

struct Pmi1SingleHost::Relay : Pmi1Sink {
  Relay(Pmi1HostConfig config, Pmi1RankSink& s)
      : out(s), merge(1), server(every_rank(std::move(config)), *this) {}

  Pmi1RankSink& out;
  Pmi1KvsMerge merge;
  Pmi1HostServer server;
  NameService names;
  int64_t fences = 0;

  void send(int32_t rank, std::string_view line) override { out.send(rank, line); }
  void rank_finalized(int32_t rank) override { out.rank_finalized(rank); }
  void rank_left_early(int32_t rank, const std::string& last) override {
    out.rank_left_early(rank, last);
  }
  void rank_failed(int32_t rank, const std::string& reason) override {
    out.rank_failed(rank, reason);
  }
  void job_aborted(int32_t rank, int32_t code, const std::string& message) override {
    out.job_aborted(rank, code, message);
  }
  void names_request(NameRequest request) override {
    for (const NameAnswer& a : names.request(std::move(request))) server.names_answer(a);
  }
  void fence_in(Pmi1Puts puts) override {
    // One host checks its own puts, so the merge cannot refuse them.
    if (const std::string why = merge.add(0, std::move(puts)); !why.empty()) {
      out.rank_failed(-1, why);
      return;
    }
    ++fences;
    server.fence_out(*merge.take());
  }
};

Pmi1SingleHost::Pmi1SingleHost(Pmi1HostConfig config, Pmi1RankSink& sink)
    : relay_(std::make_unique<Relay>(std::move(config), sink)) {}

Pmi1SingleHost::~Pmi1SingleHost() = default;

void Pmi1SingleHost::on_data(int32_t rank, const char* bytes, size_t n) {
  relay_->server.on_data(rank, bytes, n);
}

void Pmi1SingleHost::on_close(int32_t rank) { relay_->server.on_close(rank); }

bool Pmi1SingleHost::over() const { return relay_->server.over(); }

size_t Pmi1SingleHost::kvs_keys() const { return relay_->server.kvs_keys(); }

int64_t Pmi1SingleHost::fences() const { return relay_->fences; }

}  // namespace zr
