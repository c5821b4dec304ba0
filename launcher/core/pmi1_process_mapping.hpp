// The value a launcher presets under PMI_process_mapping: which ranks share
// a node, as blocks "(first node, nodes, ranks per node)". MPI libraries read
// it at start-up; without it they exchange host names in an extra fence.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace zr {

constexpr const char* kPmi1ProcessMappingKey = "PMI_process_mapping";

// node_of_rank[r]: the node of rank r, numbered from 0 in any order. The
// blocks cover every rank explicitly, in rank order. Empty when the text
// would not fit in a PMI-1 value (then the key is best left out).
std::string pmi1_process_mapping(const std::vector<int32_t>& node_of_rank);

}  // namespace zr
