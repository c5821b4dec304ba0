#include "job_map_text.hpp"

namespace zr {

namespace {

constexpr char kLead[] = "zavare_run: map: ";

std::string kind_words(BindTo to, int64_t n) {
  const bool one = n == 1;
  switch (to) {
    case BindTo::kHwthread:
      return one ? "hardware thread" : "hardware threads";
    case BindTo::kCore:
      return one ? "core" : "cores";
    case BindTo::kL3cache:
      return one ? "L3 cache" : "L3 caches";
    case BindTo::kNuma:
      return one ? "NUMA node" : "NUMA nodes";
    case BindTo::kPackage:
      return one ? "package" : "packages";
    case BindTo::kNone:
      break;
  }
  return one ? "CPU" : "CPUs";
}

std::string binding_words(const MapBinding& b) {
  bool slots = false;
  for (const std::string& s : b.rank_slots) slots = slots || !s.empty();
  if (slots) {
    return std::string("bound by the rank file's slots (") +
           (b.hwthread_units ? "hardware threads" : "cores") + ")";
  }
  if (b.to == BindTo::kNone) return "not bound";
  if (b.ranks_per_object > 0) {
    return "bound " + std::to_string(b.ranks_per_object) +
           (b.ranks_per_object == 1 ? " rank" : " ranks") + " per " + kind_words(b.to, 1);
  }
  return "bound to " + std::to_string(b.cpus_per_rank) + " " + kind_words(b.to, b.cpus_per_rank) +
         " each";
}

// Ascending ranks as "0-3,8".
std::string rank_list(const std::vector<int32_t>& ranks) {
  std::string out;
  for (size_t i = 0; i < ranks.size();) {
    size_t j = i;
    while (j + 1 < ranks.size() && ranks[j + 1] == ranks[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(ranks[i]);
    if (j > i) out += '-' + std::to_string(ranks[j]);
    i = j + 1;
  }
  return out;
}

}  // namespace

std::string job_map_text(const Placement& p, const std::vector<std::string>& host_label,
                         const MapBinding& binding) {
  std::vector<std::vector<int32_t>> of_host(p.host_names.size());
  for (size_t r = 0; r < p.rank_host.size(); ++r) {
    of_host[static_cast<size_t>(p.rank_host[r])].push_back(static_cast<int32_t>(r));
  }
  size_t used = 0;
  for (const auto& ranks : of_host) used += ranks.empty() ? 0 : 1;
  const size_t n = p.rank_host.size();
  std::string out = std::string(kLead) + std::to_string(n) + (n == 1 ? " rank" : " ranks") + " on " +
                    std::to_string(used) + (used == 1 ? " host" : " hosts") + ", " +
                    binding_words(binding) + "\n";
  for (size_t h = 0; h < of_host.size(); ++h) {
    const auto& ranks = of_host[h];
    if (ranks.empty()) continue;
    const std::string& name = h < host_label.size() ? host_label[h] : p.host_names[h];
    out += std::string(kLead) + "host " + name + ": " + (ranks.size() == 1 ? "rank " : "ranks ") +
           rank_list(ranks) + " (" + std::to_string(ranks.size()) + ")\n";
    for (int32_t r : ranks) {
      const auto i = static_cast<size_t>(r);
      if (i < binding.rank_slots.size() && !binding.rank_slots[i].empty()) {
        out += std::string(kLead) + "  rank " + std::to_string(r) + ": slot=" +
               binding.rank_slots[i] + "\n";
      }
    }
  }
  return out;
}

}  // namespace zr
