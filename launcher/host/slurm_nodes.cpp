#include "slurm_nodes.hpp"

#include <sstream>
#include <vector>

#include "command_output.hpp"
#include "slurm_allocation.hpp"

namespace zr {

namespace {

// scontrol answers from its own binary, without asking the controller.
constexpr int64_t kScontrolLimitMs = 10000;

}  // namespace

std::string settle_allocation_nodes(Options* options) {
  if (options->launcher != Launcher::kSlurm) return "";
  std::string out, error;
  if (!command_output({"scontrol", "show", "hostnames", options->allocation.node_list},
                      kScontrolLimitMs, &out, &error)) {
    return "";
  }
  std::vector<std::string> names;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) names.push_back(line);
  }
  error = rename_nodes(names, &options->allocation);
  if (!error.empty()) return error;
  options->hosts = options->allocation.nodes;
  return "";
}

}  // namespace zr
