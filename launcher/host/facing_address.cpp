#include "facing_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zr {

namespace {

// Hosts looked at before giving up: the nodes of one allocation share a
// network, and resolving thousands of names would cost seconds.
constexpr size_t kHostsTried = 8;

std::string source_towards(in_addr_t to) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = to;
  a.sin_port = htons(9);
  std::string text;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
      local.sin_addr.s_addr != htonl(INADDR_ANY)) {
    char buf[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf);
    text = buf;
  }
  close(fd);
  return text;
}

}  // namespace

std::string address_facing(const std::vector<std::string>& hosts, const HostIdentity& self,
                           const Resolver& resolve, const char* launch_node_ip) {
  for (size_t i = 0; i < hosts.size() && i < kHostsTried; ++i) {
    for (in_addr_t a : resolve(hosts[i])) {
      if (is_machine_address(a, self)) continue;
      const std::string source = source_towards(a);
      if (!source.empty()) return source;
    }
  }
  in_addr given;
  if (launch_node_ip != nullptr && inet_pton(AF_INET, launch_node_ip, &given) == 1) {
    for (in_addr_t a : self.interface_addresses) {
      if (a == given.s_addr) return launch_node_ip;
    }
  }
  return outward_address(self);
}

}  // namespace zr
