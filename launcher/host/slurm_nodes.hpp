// The allocation's node names as Slurm itself expands its node list: the
// parser covers the common forms, scontrol covers all of them.
#pragma once

#include <string>

#include "options.hpp"

namespace zr {

// Under --launcher slurm, renames the allocation's nodes (and the job's
// hosts) to what `scontrol show hostnames` prints; without a working
// scontrol the parser's names stay. An error text when the two disagree
// on the number of nodes, else "".
std::string settle_allocation_nodes(Options* options);

}  // namespace zr
