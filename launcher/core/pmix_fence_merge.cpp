#include "pmix_fence_merge.hpp"

namespace zr {

PmixFenceMerge::PmixFenceMerge(int32_t hosts)
    : hosts_(hosts), entered_(static_cast<size_t>(hosts), false),
      blocks_(static_cast<size_t>(hosts)) {}

std::string PmixFenceMerge::add(int32_t host, std::vector<uint8_t> data) {
  if (host < 0 || host >= hosts_) {
    return "PMIx fence from host " + std::to_string(host) + " of " + std::to_string(hosts_);
  }
  const auto h = static_cast<size_t>(host);
  if (entered_[h]) return "host " + std::to_string(host) + " entered a PMIx fence twice";
  entered_[h] = true;
  blocks_[h] = std::move(data);
  ++in_;
  return {};
}

std::vector<uint8_t> PmixFenceMerge::take() {
  size_t n = 0;
  for (const auto& b : blocks_) n += b.size();
  std::vector<uint8_t> out;
  out.reserve(n);
  for (auto& b : blocks_) {
    out.insert(out.end(), b.begin(), b.end());
    b.clear();
    b.shrink_to_fit();
  }
  entered_.assign(entered_.size(), false);
  in_ = 0;
  return out;
}

}  // namespace zr
