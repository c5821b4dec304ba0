// The job's side of a PMI-1 fence, pure: every rank-serving host sends up
// the puts its ranks made since the last fence; once all have, the merged
// set goes down, one shared buffer for every host.
#pragma once

#include <stdint.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "pmi1_server.hpp"

namespace zr {

class Pmi1KvsMerge {
 public:
  explicit Pmi1KvsMerge(int32_t hosts);

  // A host's puts for the current fence. Empty when taken; otherwise why
  // the job must end: a key that another rank put in this fence with a
  // different value (both ranks named), a host outside 0..hosts-1, or a
  // host entering twice. Keys from earlier fences are each host's own to
  // check, against its copy.
  std::string add(int32_t host, Pmi1Puts puts);
  // Every host is in.
  bool complete() const;
  // Once complete: the merged set, and a fresh start for the next fence.
  SharedPmi1Puts take();

 private:
  int32_t hosts_;
  int32_t in_ = 0;
  std::vector<bool> entered_;
  std::shared_ptr<Pmi1Puts> merged_;
  std::unordered_map<std::string, size_t> where_;  // key -> index in merged_
};

}  // namespace zr
