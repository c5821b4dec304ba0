// A launcher built without hwloc: the quick start needs nothing beyond a
// compiler, CMake and Ninja. It runs every job unbound and refuses to bind.
#include "cpu_topology.hpp"

namespace zr {

bool topology_available() { return false; }

std::string read_topology_objects(BindTo to, HostTopology&, HostCpus* out) {
  *out = HostCpus{};
  return std::string("--bind-to ") + bind_to_name(to) + ": this zavare_run was built without hwloc";
}

}  // namespace zr
