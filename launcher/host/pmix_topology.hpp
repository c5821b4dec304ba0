// What the PMIx server library is given of this host's topology when it
// starts: the host server's own reading, lent rather than copied, so that
// the library reads none of its own; and the request to share it, on
// which the library publishes it to every rank of the host in the forms
// Open MPI's ranks look for before reading one themselves (hwloc's XML,
// and a shared-memory copy).
#pragma once

#include <pmix_common.h>

#include <memory>

#include "host_topology.hpp"

namespace zr {

// Reads the topology unless it was read already, and returns what to lend
// the library: it stays until the process ends, as the library, which
// keeps it and is never finalized, does. nullptr when no topology could be
// read: the library then reads its own, as in a build without hwloc.
pmix_topology_t* lent_topology(const std::shared_ptr<HostTopology>& topology);

}  // namespace zr
