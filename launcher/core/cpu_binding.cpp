#include "cpu_binding.hpp"

#include <algorithm>

namespace zr {

namespace {

struct Kind {
  BindTo to;
  const char* name;
  const char* one;
  const char* many;
};
constexpr Kind kKinds[] = {
    {BindTo::kNone, "none", "CPU", "CPUs"},
    {BindTo::kHwthread, "hwthread", "hardware thread", "hardware threads"},
    {BindTo::kCore, "core", "core", "cores"},
    {BindTo::kL3cache, "l3cache", "L3 cache", "L3 caches"},
    {BindTo::kNuma, "numa", "NUMA node", "NUMA nodes"},
    {BindTo::kPackage, "package", "package", "packages"},
};

const Kind& kind_of(BindTo to) {
  for (const Kind& k : kKinds) {
    if (k.to == to) return k;
  }
  return kKinds[0];
}

std::string counted(int64_t n, BindTo to) {
  const Kind& k = kind_of(to);
  return std::to_string(n) + " " + (n == 1 ? k.one : k.many);
}

}  // namespace

bool parse_bind_to(const std::string& text, BindTo* out) {
  for (const Kind& k : kKinds) {
    if (text == k.name) {
      *out = k.to;
      return true;
    }
  }
  return false;
}

const char* bind_to_name(BindTo to) { return kind_of(to).name; }

std::string cpu_list_text(const CpuList& cpus) {
  std::string out;
  for (size_t i = 0; i < cpus.size();) {
    size_t j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(cpus[i]);
    if (j > i) out += '-' + std::to_string(cpus[j]);
    i = j + 1;
  }
  return out;
}

std::string bind_ranks(const std::vector<CpuList>& objects, BindTo to, int32_t ranks,
                       int32_t per_rank, bool oversubscribe, std::vector<CpuList>* out,
                       int32_t ranks_per_object) {
  out->assign(static_cast<size_t>(std::max(ranks, 0)), {});
  std::vector<const CpuList*> usable;
  for (const CpuList& o : objects) {
    if (!o.empty()) usable.push_back(&o);
  }
  if (ranks <= 0) return "";
  per_rank = std::max(per_rank, 1);
  const int64_t need = int64_t{ranks} * per_rank;
  const auto have = static_cast<int64_t>(usable.size());
  if (have == 0) return "no " + std::string(kind_of(to).many) + " to bind to";
  // A NUMA node, a package or a cache is meant to hold several ranks, as
  // mpirun's do: only a core or a hardware thread is one rank's own.
  if (ranks_per_object > 0) {
    // Past the last object only with --oversubscribe, which starts over.
    if (int64_t{ranks} > have * ranks_per_object && !oversubscribe) {
      return std::to_string(ranks) + " ranks at " + std::to_string(ranks_per_object) + " per " +
             kind_of(to).one + " need " + counted((ranks + ranks_per_object - 1) / ranks_per_object, to) +
             ", but " + std::to_string(have) + " can be used here (--oversubscribe shares them)";
    }
    for (int64_t i = 0; i < ranks; ++i) {
      (*out)[static_cast<size_t>(i)] = *usable[static_cast<size_t>((i / ranks_per_object) % have)];
    }
    return "";
  }
  const bool shared = to != BindTo::kCore && to != BindTo::kHwthread;
  if (need > have && !oversubscribe && !shared) {
    std::string what = std::to_string(ranks) + (ranks == 1 ? " rank" : " ranks");
    if (per_rank > 1) what += " of " + counted(per_rank, to) + " each";
    return what + " need " + counted(need, to) + ", but " + std::to_string(have) +
           " can be used here (--oversubscribe shares them)";
  }
  for (int64_t i = 0; i < ranks; ++i) {
    CpuList& cpus = (*out)[static_cast<size_t>(i)];
    for (int64_t k = 0; k < per_rank && k < have; ++k) {
      const CpuList& o = *usable[static_cast<size_t>((i * per_rank + k) % have)];
      cpus.insert(cpus.end(), o.begin(), o.end());
    }
    std::sort(cpus.begin(), cpus.end());
    cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
  }
  return "";
}

}  // namespace zr
