// MPMD parts with hosts of their own (zavare_run -n 2 --hosts a A : -n 2
// --hosts b B): each part's ranks are placed on its hosts as a job of its
// own would be, and the parts then make one placement, a host's ranks
// counted across every part that uses it.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "options.hpp"
#include "placement.hpp"

namespace zr {

// True when some part names hosts of its own.
bool parts_have_hosts(const std::vector<AppPart>& parts);

// Parses each part's --hosts into part_hosts (parts without keep
// `job_hosts`), and makes *all the hosts of every part in first-use
// order, for what looks at the job's hosts as a whole (the launcher's
// choice, the names' checks). "" or what is wrong, naming the part.
std::string settle_part_hosts(const std::vector<AppPart>& parts,
                              const std::vector<HostSlots>& job_hosts,
                              std::vector<std::vector<HostSlots>>* part_hosts,
                              std::vector<HostSlots>* all);

// The placement of the parts in order, part k's ranks on part_hosts[k]
// (empty: `local_host`), each with `mapping`.
Placement place_parts(const std::vector<AppPart>& parts,
                      const std::vector<std::vector<HostSlots>>& part_hosts,
                      const std::string& local_host, const Mapping& mapping);

// For parse_options: when a part names hosts, fills o->part_hosts and
// makes o->hosts every part's hosts. "" or what is wrong.
std::string apply_part_hosts(Options* o);

}  // namespace zr
