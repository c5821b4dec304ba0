/*
 * Looks a named interface up in the getifaddrs list and turns its first IPv4 address into text,
 * leaving *address untouched on failure.
 */
#include "interface_address.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>

namespace zr {

std::string interface_ipv4(const std::string& name, std::string* address) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::string("-iface: getifaddrs: ") + strerror(errno);
  bool seen = false;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr || name != a->ifa_name) continue;
    seen = true;
    // The list has one entry per address, so an interface whose IPv6 entry comes first is passed
    // over here and matched again further on.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
    *address = text;
    freeifaddrs(list);
    return "";
  }
  freeifaddrs(list);
  // An interface with no address at all is not listed by getifaddrs.
  if (!seen && if_nametoindex(name.c_str()) == 0) {
    return "-iface: no network interface '" + name + "' on this host";
  }
  // Also reached for an interface that getifaddrs left out but if_nametoindex knows.
  return "-iface: interface '" + name + "' has no IPv4 address";
}

}  // namespace zr
