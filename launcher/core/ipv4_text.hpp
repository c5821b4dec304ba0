// IPv4 addresses written out for messages, command lines and the ranks.
#pragma once

#include <netinet/in.h>

#include <string>

namespace zr {

// An IPv4 address (network order) in dotted form.
std::string dotted(in_addr_t addr);

// "10.0.0.1:4242".
std::string address_text(const sockaddr_in& address);

}  // namespace zr
