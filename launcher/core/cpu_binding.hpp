// Which CPUs each rank of a host may run on, from the objects of the
// host's topology at the level ranks are bound to. Pure: the host layer
// reads the topology (hwloc) and applies the result.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace zr {

// --bind-to: the kind of topology object a rank is bound to.
enum class BindTo : int32_t { kNone = 0, kHwthread, kCore, kL3cache, kNuma, kPackage };

// "none", "hwthread", "core", "l3cache", "numa", "package".
bool parse_bind_to(const std::string& text, BindTo* out);
const char* bind_to_name(BindTo to);

// CPU numbers (the kernel's, as taskset and sched_setaffinity count them),
// ascending, each once.
using CpuList = std::vector<int32_t>;

// The `taskset -c` form: "0-3,8,10-11"; "" for none.
std::string cpu_list_text(const CpuList& cpus);

// Binds `ranks` ranks (a host's, in their SMP order) to `per_rank`
// consecutive objects each. `objects`: the level's objects in topology
// order, each as the CPUs of it this host may use; objects with none are
// skipped. Fills (*out)[i] with rank i's CPUs. When the ranks need more
// objects than there are, they share them round robin: NUMA nodes,
// packages and L3 caches always, cores and hardware threads only with
// `oversubscribe`, else the result is why not, naming both counts (""
// when bound). With `ranks_per_object` above 0 (a ppr mapping's N), ranks
// fill the objects in blocks instead, that many to each, one object a
// rank; they share each object by design.
std::string bind_ranks(const std::vector<CpuList>& objects, BindTo to, int32_t ranks,
                       int32_t per_rank, bool oversubscribe, std::vector<CpuList>* out,
                       int32_t ranks_per_object = 0);

}  // namespace zr
