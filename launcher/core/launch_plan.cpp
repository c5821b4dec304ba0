#include "launch_plan.hpp"

#include "part_placement.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "ipv4_text.hpp"

namespace zr {

namespace {

bool is_loopback(in_addr_t a) { return (ntohl(a) >> 24) == 127; }

bool names_this_host(const std::string& host, const std::string& local) {
  if (host == "localhost" || host == local) return true;
  // The short form of this host's full name, or the full form of its short name.
  auto short_of = [](const std::string& h) { return h.substr(0, h.find('.')); };
  return short_of(host) == short_of(local) &&
         (host.find('.') == std::string::npos || local.find('.') == std::string::npos);
}

}  // namespace

bool is_this_host(const std::string& host, const HostIdentity& self) {
  if (names_this_host(host, self.name)) return true;
  in_addr written;
  if (inet_pton(AF_INET, host.c_str(), &written) != 1) return false;
  if (written.s_addr == htonl(INADDR_LOOPBACK)) return true;
  const auto& own = self.interface_addresses;
  return !is_loopback(written.s_addr) &&
         std::find(own.begin(), own.end(), written.s_addr) != own.end();
}

bool is_machine_address(in_addr_t addr, const HostIdentity& self) {
  const auto& own = self.interface_addresses;
  return is_loopback(addr) || std::find(own.begin(), own.end(), addr) != own.end();
}

std::string outward_address(const HostIdentity& self) {
  for (in_addr_t a : self.name_addresses) {
    if (!is_loopback(a)) return dotted(a);
  }
  for (in_addr_t a : self.interface_addresses) {
    if (!is_loopback(a)) return dotted(a);
  }
  return "127.0.0.1";
}

int32_t LaunchPlan::rank_app(int32_t rank) const {
  // The last part whose first rank is at or below it.
  const auto after = std::upper_bound(app_first.begin(), app_first.end(), rank);
  return after == app_first.begin() ? 0 : static_cast<int32_t>(after - app_first.begin() - 1);
}

std::string LaunchPlan::host_label(int host) const {
  return host_here[host] ? self_name : placement.host_names[host];
}

LaunchPlan make_plan(const Options& opt, const HostIdentity& self, const Resolver& resolve,
                     uint32_t id_seed) {
  LaunchPlan p;
  p.self_name = self.name;
  p.placement = place_ranks(opt.np, opt.hosts, self.name, opt.mapping);
  p.rank_slots = opt.rank_slots;
  int32_t first = 0;
  for (const AppPart& a : opt.parts) {
    p.app_first.push_back(first);
    first += a.np;
  }
  // Parts with hosts of their own are placed part by part instead.
  if (!opt.part_hosts.empty()) {
    p.placement = place_parts(opt.parts, opt.part_hosts, self.name, opt.mapping);
  }
  const size_t hosts = p.placement.host_names.size();
  p.host_here.assign(hosts, false);
  p.host_on_machine.assign(hosts, false);
  p.host_addresses.assign(hosts, {});
  for (size_t h = 0; h < hosts; ++h) {
    const std::string& name = p.placement.host_names[h];
    // Under Slurm every node's ranks run under an agent srun started, this
    // node's too, so that Slurm accounts for them and contains them.
    p.host_here[h] = opt.launcher != Launcher::kSlurm && (opt.hosts.empty() || is_this_host(name, self));
    if (p.host_here[h]) continue;
    p.multi_host = true;
    p.host_addresses[h] = resolve(name);
    for (in_addr_t a : p.host_addresses[h]) {
      p.host_on_machine[h] = p.host_on_machine[h] || is_machine_address(a, self);
    }
  }
  p.timeout = opt.rank_timeout >= 0 ? opt.rank_timeout : default_timeout(opt.np, p.multi_host);
  p.agent_connect_limit = p.timeout == 0 ? 0 : std::max(p.timeout, default_timeout(opt.np, true));
  p.id = opt.id != 0 ? opt.id : static_cast<int32_t>(id_seed & 0x7fffffff);
  if (p.id == 0) p.id = 1;
  if (!opt.bind.empty()) {
    p.bind = opt.bind;
  } else {
    bool all_here = true;
    for (size_t h = 0; h < hosts; ++h) all_here = all_here && (p.host_here[h] || p.host_on_machine[h]);
    p.bind = all_here ? "127.0.0.1" : outward_address(self);
  }
  return p;
}

uint32_t job_id_seed(uint32_t pid, int64_t seconds, int64_t nanoseconds) {
  return pid * 2654435761u ^ static_cast<uint32_t>(nanoseconds) ^ static_cast<uint32_t>(seconds);
}

}  // namespace zr
