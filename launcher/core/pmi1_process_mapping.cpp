#include "pmi1_process_mapping.hpp"

#include "pmi1_wire.hpp"

namespace zr {

std::string pmi1_process_mapping(const std::vector<int32_t>& node_of_rank) {
  struct Block {
    int64_t first, nodes, per_node;
  };
  std::vector<Block> blocks;
  size_t r = 0;
  while (r < node_of_rank.size()) {
    // A run of consecutive ranks on one node...
    const int32_t node = node_of_rank[r];
    int64_t run = 0;
    while (r < node_of_rank.size() && node_of_rank[r] == node) {
      ++run;
      ++r;
    }
    // ...extends the block before it when it is on the next node with as
    // many ranks.
    if (!blocks.empty()) {
      Block& b = blocks.back();
      if (node == b.first + b.nodes && run == b.per_node) {
        ++b.nodes;
        continue;
      }
    }
    blocks.push_back({node, 1, run});
  }
  std::string out = "(vector";
  for (const Block& b : blocks) {
    out += ",(" + std::to_string(b.first) + "," + std::to_string(b.nodes) + "," +
           std::to_string(b.per_node) + ")";
    if (out.size() >= kPmi1ValueMax) return {};
  }
  out += ")";
  if (out.size() >= kPmi1ValueMax || blocks.empty()) return {};
  return out;
}

}  // namespace zr
