// This host's CPUs as hwloc sees them: the objects ranks can be bound to,
// limited to the CPUs this process may itself use (a Slurm step's or a
// cgroup's cpuset, a taskset around zavare_run), never widened.
#pragma once

#include <string>
#include <vector>

#include "cpu_binding.hpp"
#include "host_topology.hpp"

namespace zr {

struct HostCpus {
  // False when hwloc was handed another topology (HWLOC_XMLFILE,
  // HWLOC_SYNTHETIC): bindings are then computed and reported against it,
  // but not applied, since its CPUs need not exist here.
  bool this_system = true;
  CpuList allowed;               // what this process may run on
  std::vector<CpuList> objects;  // the level's objects, each as its allowed CPUs
};

// The objects of `to` in the host's topology, read now unless it was
// already; with kNone only what this process may use, without the
// topology. "" or why not.
std::string read_host_cpus(BindTo to, HostTopology& topology, HostCpus* out);

// Whether this build reads topologies (it was built with hwloc).
bool topology_available();

// The topology's part of read_host_cpus, for any `to` but kNone.
std::string read_topology_objects(BindTo to, HostTopology& topology, HostCpus* out);

// Before the first topology is read here (by the binding or the PMIx
// server), and before any thread: unless the user set hwloc's own
// variables, hwloc skips its plugins for graphics, OpenCL, XML and PCI,
// which load a dozen libraries nothing here uses, and the I/O devices,
// whose PCI configuration reads were half of the PMIx server's start-up.
// The ranks' environment is taken before, and keeps the user's choice.
void limit_hwloc_discovery();

}  // namespace zr
