/*
 * Turns IPv4 socket addresses into text; only the port is byte-swapped, since inet_ntop takes
 * network order.
 */
#include "ipv4_text.hpp"

#include <arpa/inet.h>

namespace zr {

std::string dotted(in_addr_t a) {
  char buf[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

std::string address_text(const sockaddr_in& a) {
  return dotted(a.sin_addr.s_addr) + ":" + std::to_string(ntohs(a.sin_port));
}

}  // namespace zr
