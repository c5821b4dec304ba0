#include "host_identity.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include "name_lookup.hpp"

namespace zr {

HostIdentity this_host_identity() {
  HostIdentity self;
  char buf[256] = "";
  gethostname(buf, sizeof buf);
  buf[sizeof buf - 1] = '\0';
  self.name = buf;
  self.name_addresses = resolve_ipv4(self.name);
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
      self.interface_addresses.push_back(
          reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    }
    freeifaddrs(list);
  }
  return self;
}

}  // namespace zr
