#include "cpu_topology.hpp"

#include <stdlib.h>

#include <errno.h>
#include <sched.h>
#include <string.h>

#include <hwloc.h>

namespace zr {

namespace {

CpuList cpus_of(hwloc_const_bitmap_t set) {
  CpuList out;
  int i = 0;
  hwloc_bitmap_foreach_begin(i, set) { out.push_back(i); }
  hwloc_bitmap_foreach_end();
  return out;
}

hwloc_obj_type_t type_of(BindTo to) {
  switch (to) {
    case BindTo::kHwthread: return HWLOC_OBJ_PU;
    case BindTo::kCore: return HWLOC_OBJ_CORE;
    case BindTo::kL3cache: return HWLOC_OBJ_L3CACHE;
    case BindTo::kNuma: return HWLOC_OBJ_NUMANODE;
    case BindTo::kPackage: return HWLOC_OBJ_PACKAGE;
    case BindTo::kNone: break;
  }
  return HWLOC_OBJ_PU;
}

struct Topology {
  hwloc_topology_t t = nullptr;
  ~Topology() {
    if (t != nullptr) hwloc_topology_destroy(t);
  }
};

struct Bitmap {
  hwloc_bitmap_t b = hwloc_bitmap_alloc();
  ~Bitmap() { hwloc_bitmap_free(b); }
};

}  // namespace

std::string read_host_cpus(BindTo to, HostCpus* out) {
  *out = HostCpus{};
  if (to == BindTo::kNone) {
    // Only what this process may use, which the kernel says without the
    // cost of reading a topology.
    cpu_set_t own;
    CPU_ZERO(&own);
    if (sched_getaffinity(0, sizeof own, &own) != 0) {
      return std::string("sched_getaffinity: ") + strerror(errno);
    }
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &own)) out->allowed.push_back(cpu);
    }
    return "";
  }
  Topology topo;
  if (hwloc_topology_init(&topo.t) != 0) return std::string("hwloc_topology_init: ") + strerror(errno);
  // Caches are read only when ranks are bound to them: the reading is a
  // good part of the topology's cost, paid before any rank starts.
  if (to != BindTo::kL3cache) {
    hwloc_topology_set_cache_types_filter(topo.t, HWLOC_TYPE_FILTER_KEEP_NONE);
  }
  hwloc_topology_set_icache_types_filter(topo.t, HWLOC_TYPE_FILTER_KEEP_NONE);
  hwloc_topology_set_io_types_filter(topo.t, HWLOC_TYPE_FILTER_KEEP_NONE);
  // The kernel's view (/sys, through hwloc's linux backend) is enough; the
  // CPUID backend would move this process across every CPU to ask each.
  hwloc_topology_set_components(topo.t, HWLOC_TOPOLOGY_COMPONENTS_FLAG_BLACKLIST, "x86");
  if (hwloc_topology_load(topo.t) != 0) return std::string("hwloc_topology_load: ") + strerror(errno);
  out->this_system = hwloc_topology_is_thissystem(topo.t) != 0;
  Bitmap allowed;
  hwloc_bitmap_copy(allowed.b, hwloc_topology_get_allowed_cpuset(topo.t));
  if (out->this_system) {
    // What this process was itself confined to.
    Bitmap own;
    if (hwloc_get_cpubind(topo.t, own.b, HWLOC_CPUBIND_PROCESS) != 0) {
      return std::string("hwloc_get_cpubind: ") + strerror(errno);
    }
    hwloc_bitmap_and(allowed.b, allowed.b, own.b);
  }
  out->allowed = cpus_of(allowed.b);
  const hwloc_obj_type_t type = type_of(to);
  const int n = hwloc_get_nbobjs_by_type(topo.t, type);
  Bitmap part;
  for (int i = 0; i < n; ++i) {
    const hwloc_obj_t o = hwloc_get_obj_by_type(topo.t, type, static_cast<unsigned>(i));
    if (o == nullptr || o->cpuset == nullptr) continue;
    hwloc_bitmap_and(part.b, o->cpuset, allowed.b);
    out->objects.push_back(cpus_of(part.b));
  }
  return "";
}

void limit_hwloc_discovery() {
  // A topology given by file or description is read by components that a
  // component list of our own would turn off.
  if (getenv("HWLOC_XMLFILE") == nullptr && getenv("HWLOC_SYNTHETIC") == nullptr &&
      getenv("HWLOC_FSROOT") == nullptr) {
    setenv("HWLOC_COMPONENTS", "-linuxio", 0);
  }
  setenv("HWLOC_PLUGINS_BLACKLIST", "hwloc_gl,hwloc_opencl,hwloc_xml_libxml,hwloc_pci", 0);
}

}  // namespace zr
