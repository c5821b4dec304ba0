#include "cpu_counts_here.hpp"

#include <stdlib.h>

#include "cpu_topology.hpp"
#include "host_topology.hpp"

namespace zr {

namespace {

int64_t usable(const std::vector<CpuList>& objects) {
  int64_t n = 0;
  for (const CpuList& o : objects) n += o.empty() ? 0 : 1;
  return n;
}

// The ranks' environment is taken from zavare_run's later: the discovery
// limits set for this reading must not reach them.
class DiscoveryLimits {
 public:
  DiscoveryLimits() {
    for (Saved& s : saved_) s.was_set = getenv(s.name) != nullptr;
    limit_hwloc_discovery();
  }
  ~DiscoveryLimits() {
    for (const Saved& s : saved_) {
      if (!s.was_set) unsetenv(s.name);
    }
  }
  DiscoveryLimits(const DiscoveryLimits&) = delete;
  DiscoveryLimits& operator=(const DiscoveryLimits&) = delete;

 private:
  struct Saved {
    const char* name;
    bool was_set;
  };
  Saved saved_[2] = {{"HWLOC_COMPONENTS", false}, {"HWLOC_PLUGINS_BLACKLIST", false}};
};

}  // namespace

std::string count_cpus_here(CpuCounts* out) {
  *out = CpuCounts{};
  if (!topology_available()) {
    HostTopology none(false);
    HostCpus cpus;
    const std::string why = read_host_cpus(BindTo::kNone, none, &cpus);
    if (!why.empty()) return why;
    out->cores = out->hwthreads = static_cast<int64_t>(cpus.allowed.size());
    return "";
  }
  DiscoveryLimits limits;
  HostTopology topology(false);
  const struct {
    BindTo to;
    int64_t* count;
  } kinds[] = {{BindTo::kPackage, &out->packages},
               {BindTo::kNuma, &out->numa_nodes},
               {BindTo::kCore, &out->cores},
               {BindTo::kHwthread, &out->hwthreads}};
  for (const auto& k : kinds) {
    HostCpus cpus;
    const std::string why = read_host_cpus(k.to, topology, &cpus);
    if (!why.empty()) return why;
    *k.count = usable(cpus.objects);
  }
  return "";
}

}  // namespace zr
