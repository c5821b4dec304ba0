// Microbenchmarks of the pure parts on the start-up path: the launcher
// engine taking every rank's hello and assembling the one table they all
// share, and the client splitting the host-name text of a large job. Each
// comes with the floor it is measured against: copying the same blocks into
// a table, and one linear pass over the same text.
#include <benchmark/benchmark.h>
#include <string.h>

#include <string>
#include <vector>

#include "protocol_engine.hpp"
#include "wire_format.hpp"

namespace {

constexpr int kBlock = 12;

class CountingSink final : public zr::EngineSink {
 public:
  void send(zr::ConnId, const zr::SharedBytes& bytes) override {
    ++sends;
    if (sends == 1) first = bytes.get();
    if (bytes.get() != first) ++other_buffers;
  }
  void send_byte(zr::ConnId, unsigned char) override {}
  void close(zr::ConnId) override {}
  bool peer_may_be(zr::ConnId, int32_t) override { return true; }
  void bad_peer(zr::ConnId, const std::string& reason) override { failure = reason; }
  void rank_failed(int32_t, const std::string& reason) override { failure = reason; }
  void job_aborted(int32_t, int32_t) override { failure = "aborted"; }
  void milestone(zr::Milestone, int32_t) override {}

  size_t sends = 0;
  const void* first = nullptr;
  size_t other_buffers = 0;  // replies that are not the first one's buffer
  std::string failure;
};

std::vector<unsigned char> hellos(int n) {
  std::vector<unsigned char> out(static_cast<size_t>(n) * (16 + kBlock));
  for (int r = 0; r < n; ++r) {
    unsigned char* h = &out[static_cast<size_t>(r) * (16 + kBlock)];
    pmgr::put_be32(h, 2);
    pmgr::put_be32(h + 4, static_cast<uint32_t>(r));
    pmgr::put_be32(h + 8, kBlock);
    pmgr::put_be32(h + 12, 0);
    for (int i = 0; i < kBlock; ++i) h[16 + i] = static_cast<unsigned char>(r + i);
  }
  return out;
}

void check_one_shared_table(benchmark::State& state, const CountingSink& sink, int n) {
  if (!sink.failure.empty()) state.SkipWithError(sink.failure.c_str());
  if (sink.sends != static_cast<size_t>(n)) state.SkipWithError("not every rank got the table");
  state.counters["table_buffers"] = static_cast<double>(sink.sends == 0 ? 0 : 1 + sink.other_buffers);
}

// Every hello of the job, the table assembled after the last one, and the
// reply handed to every connection.
void BM_EngineAllHellos(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<unsigned char> bytes = hellos(n);
  for (auto _ : state) {
    CountingSink sink;
    zr::EngineConfig config;
    config.nprocs = n;
    zr::ProtocolEngine engine(config, sink);
    for (int r = 0; r < n; ++r) {
      engine.on_open(static_cast<zr::ConnId>(r), 0);
      engine.on_data(static_cast<zr::ConnId>(r), &bytes[static_cast<size_t>(r) * (16 + kBlock)],
                     16 + kBlock, 0);
    }
    check_one_shared_table(state, sink, n);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_EngineAllHellos)->Arg(16384)->Unit(benchmark::kMillisecond);

// Only the last hello: the table assembly and the hand-out to every rank.
void BM_EngineTableAssembly(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<unsigned char> bytes = hellos(n);
  for (auto _ : state) {
    state.PauseTiming();
    CountingSink sink;
    zr::EngineConfig config;
    config.nprocs = n;
    auto engine = std::make_unique<zr::ProtocolEngine>(config, sink);
    for (int r = 0; r < n; ++r) {
      engine->on_open(static_cast<zr::ConnId>(r), 0);
      if (r + 1 < n) {
        engine->on_data(static_cast<zr::ConnId>(r),
                        &bytes[static_cast<size_t>(r) * (16 + kBlock)], 16 + kBlock, 0);
      }
    }
    state.ResumeTiming();
    engine->on_data(static_cast<zr::ConnId>(n - 1),
                    &bytes[static_cast<size_t>(n - 1) * (16 + kBlock)], 16 + kBlock, 0);
    state.PauseTiming();
    check_one_shared_table(state, sink, n);
    engine.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_EngineTableAssembly)->Arg(16384)->Unit(benchmark::kMicrosecond);

// The floor under table assembly: the same blocks, one per rank, copied
// into one new table.
void BM_TableCopyFloor(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<std::vector<unsigned char>> blocks(static_cast<size_t>(n),
                                                 std::vector<unsigned char>(kBlock, 7));
  for (auto _ : state) {
    std::vector<unsigned char> table(static_cast<size_t>(n) * kBlock);
    for (int r = 0; r < n; ++r) {
      memcpy(&table[static_cast<size_t>(r) * kBlock], blocks[static_cast<size_t>(r)].data(), kBlock);
    }
    benchmark::DoNotOptimize(table.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_TableCopyFloor)->Arg(16384)->Unit(benchmark::kMicrosecond);

std::string host_text(int n, char separator) {
  std::string text;
  for (int i = 0; i < n; ++i) {
    if (i != 0) text += separator;
    text += "node" + std::to_string(100000 + i);
  }
  return text;
}

// The client's split of the host-name text, as the launcher sends it
// (spaces) and with semicolons.
void BM_SplitHostnames(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string text = host_text(n, state.range(1) != 0 ? ';' : ' ');
  std::vector<char> work(text.size() + 1);
  std::vector<char*> names(static_cast<size_t>(n));
  for (auto _ : state) {
    state.PauseTiming();
    memcpy(work.data(), text.c_str(), text.size() + 1);
    state.ResumeTiming();
    if (!pmgr::split_hostnames(work.data(), n, names.data())) state.SkipWithError("split failed");
    benchmark::DoNotOptimize(names.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SplitHostnames)
    ->ArgsProduct({{100000}, {0, 1}})
    ->ArgNames({"names", "semicolons"})
    ->Unit(benchmark::kMillisecond);

// The floor under the split: one pass that ends each name and records it.
void BM_SplitFloor(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string text = host_text(n, ' ');
  std::vector<char> work(text.size() + 1);
  std::vector<char*> names(static_cast<size_t>(n));
  for (auto _ : state) {
    state.PauseTiming();
    memcpy(work.data(), text.c_str(), text.size() + 1);
    state.ResumeTiming();
    char* p = work.data();
    for (int i = 0; i < n; ++i) {
      names[static_cast<size_t>(i)] = p;
      p += strcspn(p, " ;");
      if (*p != '\0') *p++ = '\0';
    }
    benchmark::DoNotOptimize(names.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SplitFloor)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
