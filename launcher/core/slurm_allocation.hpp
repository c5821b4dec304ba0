// The allocation zavare_run runs in, as a Slurm job's environment states it.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "env_map.hpp"
#include "host_list.hpp"

namespace zr {

// Bounds what a malformed or hostile variable can make us allocate.
constexpr size_t kMaxAllocationNodes = size_t{1} << 20;

struct SlurmAllocation {
  std::string job_id;
  std::string node_list;         // as the environment states it, compressed
  std::vector<HostSlots> nodes;  // in the allocation's order, slots = its tasks
  int32_t ntasks = 0;            // SLURM_NTASKS; 0 when unset
};

// "node[01-04,07],gpu1" -> node01 node02 node03 node04 node07 gpu1. A range
// keeps the width of its lower bound ("08-10": 08 09 10). Several bracket
// groups in one name give every combination, leftmost slowest.
bool expand_hostlist(const std::string& text, std::vector<std::string>* out,
                     std::string* error);

// "2(x3),1" -> 2 2 2 1.
bool parse_tasks_per_node(const std::string& text, std::vector<int32_t>* out,
                          std::string* error);

// SLURM_JOB_ID and a node list are set: we run inside an allocation.
bool in_slurm_allocation(const EnvMap& env);

// Reads SLURM_JOB_ID, SLURM_JOB_NODELIST (or SLURM_NODELIST),
// SLURM_TASKS_PER_NODE (1 per node when unset) and SLURM_NTASKS. Errors
// name the variable and its value.
bool read_slurm_allocation(const EnvMap& env, SlurmAllocation* out,
                           std::string* error);

// Gives the allocation's nodes the names Slurm itself expanded the node
// list to, keeping their slots. An error when the counts differ.
std::string rename_nodes(const std::vector<std::string>& names, SlurmAllocation* allocation);

}  // namespace zr
