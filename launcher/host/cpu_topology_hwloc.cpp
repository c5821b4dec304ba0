// The objects ranks can be bound to, in the topology hwloc read.
#include "cpu_topology.hpp"

#include <errno.h>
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

struct Bitmap {
  hwloc_bitmap_t b = hwloc_bitmap_alloc();
  ~Bitmap() { hwloc_bitmap_free(b); }
};

}  // namespace

bool topology_available() { return true; }

std::string read_topology_objects(BindTo to, HostTopology& topology, HostCpus* out) {
  *out = HostCpus{};
  const std::string why = topology.load();
  if (!why.empty()) return why;
  const auto t = static_cast<hwloc_topology_t>(topology.hwloc());
  out->this_system = topology.this_system();
  Bitmap allowed;
  hwloc_bitmap_copy(allowed.b, hwloc_topology_get_allowed_cpuset(t));
  if (out->this_system) {
    // What this process was itself confined to.
    Bitmap own;
    if (hwloc_get_cpubind(t, own.b, HWLOC_CPUBIND_PROCESS) != 0) {
      return std::string("hwloc_get_cpubind: ") + strerror(errno);
    }
    hwloc_bitmap_and(allowed.b, allowed.b, own.b);
  }
  out->allowed = cpus_of(allowed.b);
  const hwloc_obj_type_t type = type_of(to);
  const int n = hwloc_get_nbobjs_by_type(t, type);
  Bitmap part;
  for (int i = 0; i < n; ++i) {
    const hwloc_obj_t o = hwloc_get_obj_by_type(t, type, static_cast<unsigned>(i));
    if (o == nullptr || o->cpuset == nullptr) continue;
    hwloc_bitmap_and(part.b, o->cpuset, allowed.b);
    out->objects.push_back(cpus_of(part.b));
  }
  return "";
}

}  // namespace zr
