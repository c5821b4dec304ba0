// Reading the topology through hwloc.
#include "host_topology.hpp"

#include <errno.h>
#include <string.h>

#include <hwloc.h>

namespace zr {

bool HostTopology::available() { return true; }

std::string HostTopology::made_by() const { return "hwloc:" HWLOC_VERSION; }

HostTopology::HostTopology(bool caches) : caches_(caches) {}

HostTopology::~HostTopology() {
  if (handle_ != nullptr) hwloc_topology_destroy(static_cast<hwloc_topology_t>(handle_));
}

std::string HostTopology::load() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (tried_) return error_;
  tried_ = true;
  hwloc_topology_t t = nullptr;
  if (hwloc_topology_init(&t) != 0) {
    error_ = std::string("hwloc_topology_init: ") + strerror(errno);
    return error_;
  }
  // The caches' reading is a good part of the topology's cost, paid
  // before any rank starts.
  // Kept whole when wanted, whatever hwloc's default or a caller's
  // variables would drop: a cache that holds no more CPUs than the one
  // below it is still one to bind to.
  hwloc_topology_set_cache_types_filter(
      t, caches_ ? HWLOC_TYPE_FILTER_KEEP_ALL : HWLOC_TYPE_FILTER_KEEP_NONE);
  hwloc_topology_set_icache_types_filter(t, HWLOC_TYPE_FILTER_KEEP_NONE);
  hwloc_topology_set_io_types_filter(t, HWLOC_TYPE_FILTER_KEEP_NONE);
  // The kernel's view (/sys, through hwloc's linux backend) is enough; the
  // CPUID backend would move this process across every CPU to ask each.
  hwloc_topology_set_components(t, HWLOC_TOPOLOGY_COMPONENTS_FLAG_BLACKLIST, "x86");
  if (hwloc_topology_load(t) != 0) {
    error_ = std::string("hwloc_topology_load: ") + strerror(errno);
    hwloc_topology_destroy(t);
    return error_;
  }
  // hwloc refreshes some of its caches lazily, on first use, which two
  // threads (the binding, the PMIx library's) must not both do.
  hwloc_topology_refresh(t);
  this_system_ = hwloc_topology_is_thissystem(t) != 0;
  handle_ = t;
  return error_;
}

}  // namespace zr
