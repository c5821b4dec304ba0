// Host names to IPv4 addresses, through the system's resolver.
#pragma once

#include <netinet/in.h>

#include <string>
#include <vector>

namespace zr {

// The IPv4 addresses a host name resolves to (network byte order), each
// once, in the resolver's order; empty when it resolves to none.
std::vector<in_addr_t> resolve_ipv4(const std::string& host);

}  // namespace zr
