#include "cpu_topology.hpp"

#include <stdlib.h>

#include <errno.h>
#include <sched.h>
#include <string.h>

namespace zr {

std::string read_host_cpus(BindTo to, HostTopology& topology, HostCpus* out) {
  if (to != BindTo::kNone) return read_topology_objects(to, topology, out);
  // Only what this process may use, which the kernel says without the
  // cost of reading a topology.
  *out = HostCpus{};
  cpu_set_t own;
  CPU_ZERO(&own);
  if (sched_getaffinity(0, sizeof own, &own) != 0) {
    return std::string("sched_getaffinity: ") + strerror(errno);
  }
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &own)) out->allowed.push_back(cpu);
  }
  return "";
}

void limit_hwloc_discovery() {
  // A topology given by file or description is read by components that a
  // component list of our own would turn off.
  if (getenv("HWLOC_XMLFILE") == nullptr && getenv("HWLOC_SYNTHETIC") == nullptr &&
      getenv("HWLOC_FSROOT") == nullptr) {
    setenv("HWLOC_COMPONENTS", "-linuxio", 0);
  }
  setenv("HWLOC_PLUGINS_BLACKLIST", "hwloc_gl,hwloc_opencl,hwloc_xml_libxml,hwloc_pci", 0);
}

}  // namespace zr
