// The job's side of a PMIx fence, pure: each host's server library packs
// its own ranks' contributions into one opaque block; once every host sent
// its block, the blocks go down concatenated in host order, the form in
// which every host's library unpacks them.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace zr {

class PmixFenceMerge {
 public:
  explicit PmixFenceMerge(int32_t hosts);

  // A host's block for the current fence. Empty when taken; otherwise why
  // the job must end: a host outside 0..hosts-1, or a host entering twice.
  std::string add(int32_t host, std::vector<uint8_t> data);
  bool complete() const { return in_ == hosts_; }
  // Once complete: every block in host order, and a fresh start.
  std::vector<uint8_t> take();

 private:
  int32_t hosts_;
  int32_t in_ = 0;
  std::vector<bool> entered_;
  std::vector<std::vector<uint8_t>> blocks_;
};

}  // namespace zr
