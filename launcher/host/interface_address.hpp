// Hydra's -iface NAME: the network interface whose address the launcher
// listens on and gives its agents and ranks.
#pragma once

#include <string>

namespace zr {

// The first IPv4 address of interface `name`, as text, into *address; ""
// or what is wrong (no such interface, or one without an IPv4 address).
std::string interface_ipv4(const std::string& name, std::string* address);

}  // namespace zr
