#include "pmi1_kvs_merge.hpp"

#include <utility>

namespace zr {

Pmi1KvsMerge::Pmi1KvsMerge(int32_t hosts)
    : hosts_(hosts > 0 ? hosts : 0),
      entered_(static_cast<size_t>(hosts_)),
      merged_(std::make_shared<Pmi1Puts>()) {}

std::string Pmi1KvsMerge::add(int32_t host, Pmi1Puts puts) {
  if (host < 0 || host >= hosts_) {
    return "PMI fence from host " + std::to_string(host) + " of " + std::to_string(hosts_);
  }
  if (entered_[static_cast<size_t>(host)]) {
    return "PMI fence entered twice by host " + std::to_string(host);
  }
  entered_[static_cast<size_t>(host)] = true;
  ++in_;
  merged_->reserve(merged_->size() + puts.size());
  for (Pmi1Put& p : puts) {
    auto [it, fresh] = where_.emplace(p.key, merged_->size());
    if (fresh) {
      merged_->push_back(std::move(p));
      continue;
    }
    const Pmi1Put& had = (*merged_)[it->second];
    if (had.value != p.value) {
      return "ranks " + std::to_string(had.rank) + " and " + std::to_string(p.rank) +
             " put PMI key " + p.key + " with different values";
    }
  }
  return {};
}

bool Pmi1KvsMerge::complete() const { return hosts_ > 0 && in_ == hosts_; }

SharedPmi1Puts Pmi1KvsMerge::take() {
  SharedPmi1Puts out = std::move(merged_);
  merged_ = std::make_shared<Pmi1Puts>();
  where_.clear();
  entered_.assign(static_cast<size_t>(hosts_), false);
  in_ = 0;
  return out;
}

}  // namespace zr
