// The PMI-1 service of a job whose ranks all run on one host: the host's
// server with the job's merge and name service fed straight back, so that
// a fence completes inside the barrier_in that fills it and a name request
// is answered inside the request. For tests and fuzzers: the launcher
// merges through PmiRoot, whichever hosts serve.
#pragma once

#include <stdint.h>

#include <memory>

#include "pmi1_kvs_merge.hpp"
#include "pmi1_server.hpp"

namespace zr {

class Pmi1SingleHost {
 public:
  // config.local_ranks empty: every rank of the job.
  Pmi1SingleHost(Pmi1HostConfig config, Pmi1RankSink& sink);
  ~Pmi1SingleHost();
  Pmi1SingleHost(const Pmi1SingleHost&) = delete;
  Pmi1SingleHost& operator=(const Pmi1SingleHost&) = delete;

  void on_data(int32_t rank, const char* bytes, size_t n);
  void on_close(int32_t rank);
  bool over() const;
  size_t kvs_keys() const;
  // Fences completed so far.
  int64_t fences() const;

 private:
  struct Relay;
  std::unique_ptr<Relay> relay_;
};

}  // namespace zr
