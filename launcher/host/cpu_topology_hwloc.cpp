// The objects ranks can be bound to, in the topology hwloc read.
#include "cpu_topology.hpp"

#include <errno.h>
#include <string.h>

#include <vector>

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

// The objects of `type` under `o`, in topology order: one walk for every
// kind, since NUMA nodes hang off the tree as memory children (possibly
// below a memory-side cache) wherever hwloc placed them, under a package,
// an L3 cache or a group, and caches sit at whatever depth the machine
// has them.
void collect(hwloc_obj_t o, hwloc_obj_type_t type, std::vector<hwloc_obj_t>* out) {
  if (o->type == type) out->push_back(o);
  for (hwloc_obj_t c = o->memory_first_child; c != nullptr; c = c->next_sibling) {
    collect(c, type, out);
  }
  for (hwloc_obj_t c = o->first_child; c != nullptr; c = c->next_sibling) collect(c, type, out);
}

// A NUMA node's CPUs are its own cpuset, never the object it hangs from:
// under an L3 cache or a package that holds several nodes, that one's
// CPUs are theirs together. Only an object without a cpuset takes its
// parent's; an empty one (memory without CPUs) stays empty and is
// skipped, rather than binding a rank to CPUs that another node has.
hwloc_const_bitmap_t cpuset_of(hwloc_obj_t o) {
  for (; o != nullptr; o = o->parent) {
    if (o->cpuset != nullptr) return o->cpuset;
  }
  return nullptr;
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
  std::vector<hwloc_obj_t> found;
  collect(hwloc_get_root_obj(t), type_of(to), &found);
  Bitmap part;
  for (const hwloc_obj_t o : found) {
    const hwloc_const_bitmap_t set = cpuset_of(o);
    if (set == nullptr) continue;
    hwloc_bitmap_and(part.b, set, allowed.b);
    out->objects.push_back(cpus_of(part.b));
  }
  return "";
}

}  // namespace zr
