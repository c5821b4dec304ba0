// The job's one name service: what ranks publish under a name for other
// ranks of the job to look up, on any host, for the whole job. Kept by
// zavare_run; host servers send it requests (in-process here, frames from
// agents) and get their answers back by host, request id and rank. No I/O:
// every answer comes out of the call that made it.
//
// Names live in families ("pmi1", later the PMIx server's own): one
// protocol's names never meet another's, whose values are encoded their
// own way. Values are opaque bytes. An entry belongs to its publisher (a
// namespace and a rank): only it may unpublish it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zr {

struct NamePair {
  std::string key;
  std::string value;  // opaque bytes; empty in a lookup's or unpublish's keys
};

enum class NameOp : uint8_t { kPublish = 1, kLookup = 2, kUnpublish = 3 };

struct NameRequest {
  NameOp op = NameOp::kLookup;
  int32_t host = 0;  // the serving host it came from, set by the job, not by its sender
  uint32_t id = 0;   // the host's own number for it, given back in the answer
  int32_t rank = 0;  // the rank that asked, for the host to answer
  std::string family;
  std::string publisher;  // with rank: who publishes, e.g. the job's namespace
  std::vector<NamePair> pairs;
  // A lookup: answered once every key is published, rather than now.
  bool wait = false;
  // A publish: each entry goes with the first lookup that finds it (a
  // one-time exchange of addresses between two ranks).
  bool once = false;
};

enum class NameStatus : uint8_t {
  kOk = 0,
  kNotFound = 1,  // a lookup found none of its keys; an unpublish a key not its own
  kTaken = 2,     // a publish named a key already published
  kRefused = 3,   // the request is malformed or past a limit; `error` says how
};

struct NameAnswer {
  int32_t host = 0;
  uint32_t id = 0;
  int32_t rank = 0;
  std::string family;  // the request's: which of the host's servers it goes to
  NameStatus status = NameStatus::kOk;
  // kNotFound, kTaken: the key at fault (a lookup's first one).
  std::string key;
  std::string error;  // kRefused: what is wrong, lower case
  std::vector<NamePair> found;  // a lookup's pairs found, in the order asked
};

// Bounds against a rank that publishes without end: each a request is
// refused over, with a message naming it.
struct NameLimits {
  size_t key_max = 1024;           // bytes of one key
  size_t value_max = 64 * 1024;    // bytes of one value
  size_t pairs_max = 1024;         // keys in one request
  size_t stored_max = 64 << 20;    // bytes of every key and value held
  size_t waits_max = 16 * 1024;    // lookups waiting at once
};

class NameService {
 public:
  explicit NameService(NameLimits limits = {}) : limits_(limits) {}

  // The request's own answer, unless it waits; after a publish, also the
  // answers of waiting lookups it completed, in the order they came.
  std::vector<NameAnswer> request(NameRequest req);
  // The host is gone: its ranks' waiting lookups are dropped unanswered.
  // What they published stays, as a rank's entries outlive it.
  void host_lost(int32_t host);
  // The job is ending: every waiting lookup is dropped.
  void drop_waits() { waits_.clear(); }

  size_t entries() const { return entries_.size(); }
  size_t waiting() const { return waits_.size(); }

 private:
  struct Entry {
    std::string value;
    std::string publisher;
    int32_t rank = 0;
    bool once = false;
  };
  using Key = std::pair<std::string, std::string>;  // family, key

  NameAnswer publish(NameRequest& req, std::vector<NameAnswer>* completed);
  NameAnswer lookup(const NameRequest& req, bool* waits);
  NameAnswer unpublish(const NameRequest& req);
  std::string refuse(const NameRequest& req) const;
  // A lookup's answer when each of its keys is published, else false.
  bool complete(const NameRequest& req, NameAnswer* out) const;
  // Removes the entries read once that the answer found.
  void take_once(const NameAnswer& a);

  NameLimits limits_;
  std::map<Key, Entry> entries_;
  size_t stored_ = 0;
  std::vector<NameRequest> waits_;  // in the order they came
};

}  // namespace zr
