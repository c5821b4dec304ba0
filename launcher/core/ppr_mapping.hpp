// mpirun's --map-by ppr:N:OBJECT: N ranks per object of each host.
#pragma once

#include <stdint.h>

#include <string>

#include "cpu_binding.hpp"
#include "cpu_counts.hpp"

namespace zr {

enum class PprObject { kNode, kPackage, kNuma, kCore, kHwthread };

struct Ppr {
  int32_t per_object = 0;  // N; 0: no ppr mapping
  PprObject object = PprObject::kNode;
};

// "ppr:N:node|package|socket|numa|core|hwthread" ("socket" is mpirun's
// name for a package). "" or why not.
std::string parse_ppr(const std::string& text, Ppr* out);

// The objects of `ppr`'s kind on a host of these counts (1 for a node);
// 0 when the count is not known.
int64_t ppr_objects(const Ppr& ppr, const CpuCounts& counts);

// The ranks every host takes: N times its objects; 0 when not known.
int64_t ppr_ranks_per_host(const Ppr& ppr, const CpuCounts& counts);

// What ranks mapped this way are bound to when --bind-to does not say:
// the object itself (none for a node).
BindTo ppr_binding(const Ppr& ppr);

// "package", "NUMA node"...: the object's name in messages.
const char* ppr_object_name(PprObject object);

}  // namespace zr
