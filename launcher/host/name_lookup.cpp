#include "name_lookup.hpp"

#include <netdb.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>

namespace zr {

std::vector<in_addr_t> resolve_ipv4(const std::string& host) {
  std::vector<in_addr_t> out;
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return out;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET || a->ai_addr == nullptr) continue;
    const in_addr_t addr =
        reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
    if (std::find(out.begin(), out.end(), addr) == out.end()) {
      out.push_back(addr);
    }
  }
  freeaddrinfo(list);
  return out;
}

}  // namespace zr
