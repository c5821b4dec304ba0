// A build without hwloc reads no topology: jobs run unbound, and the PMIx
// server library, if any, reads its own.
#include "host_topology.hpp"

namespace zr {

bool HostTopology::available() { return false; }
HostTopology::HostTopology(bool caches) : caches_(caches) {}
HostTopology::~HostTopology() = default;
std::string HostTopology::made_by() const { return ""; }
std::string HostTopology::load() {
  (void)caches_;
  return "this build has no hwloc";
}

}  // namespace zr
