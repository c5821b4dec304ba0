// The address of this machine that a job's nodes reach it at, for the
// agents to connect to. A login host often has several: the one the
// routing table uses towards the nodes is the one they can answer.
#pragma once

#include <string>
#include <vector>

#include "launch_plan.hpp"

namespace zr {

// The source address this machine would use towards the first of `hosts`
// that resolves to another machine (a connected UDP socket sends
// nothing); else `launch_node_ip` (Slurm's SLURM_LAUNCH_NODE_IPADDR) when
// it is an address of this machine; else outward_address(self).
std::string address_facing(const std::vector<std::string>& hosts, const HostIdentity& self,
                           const Resolver& resolve, const char* launch_node_ip);

}  // namespace zr
