// Where a job's ranks go and what they are told: placement, which hosts
// are this one, the listener's address, the time limit and the job id.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "options.hpp"
#include "placement.hpp"

namespace zr {

// This machine as the host list may name it.
struct HostIdentity {
  std::string name;                            // gethostname
  std::vector<in_addr_t> name_addresses;       // what the name resolves to
  std::vector<in_addr_t> interface_addresses;  // IPv4 of its interfaces
};

// True when a host-list entry means this machine: "localhost", its name in
// full or short form, 127.0.0.1 or one of its interface addresses written
// out. Other loopback addresses (127.0.0.2 ...) stand for other hosts.
bool is_this_host(const std::string& host, const HostIdentity& self);

// True when packets from `addr` come from this machine.
bool is_machine_address(in_addr_t addr, const HostIdentity& self);

// The address other hosts reach this one at: the first non-loopback
// address of its name, else of its interfaces, else 127.0.0.1.
std::string outward_address(const HostIdentity& self);

struct LaunchPlan {
  Placement placement;
  std::vector<bool> host_here;        // per host: ranks started here, no agent
  std::vector<bool> host_on_machine;  // per host: a remote-shell host that is this machine
  std::vector<std::vector<in_addr_t>> host_addresses;  // per remote-shell host
  bool multi_host = false;  // some ranks go through the remote shell
  int32_t timeout = 0;      // seconds: the ranks' limit, --rank-timeout
  // How long the agents may take to connect: never below the default for
  // the job, whatever the ranks' limit (0: none when that is none). An
  // agent's start is a login, which a busy host slows more than a rank's
  // start; a short --rank-timeout must not end the job before they could
  // even start.
  int32_t agent_connect_limit = 0;  // seconds
  int32_t id = 0;
  std::string bind;  // the listener's address
  // Under the remote shell without --bind, the agents' listener takes every
  // address of this host ("0.0.0.0") and each host's agent is told the
  // address this host uses towards it (per host; empty: bind). A machine
  // whose default route does not face the hosts needs no --bind then.
  std::string agents_bind;  // empty: bind
  std::vector<std::string> facing;
  std::string self_name;
  // MPMD: the first rank of each part, in order (one part: {0}).
  std::vector<int32_t> app_first;
  // Per rank, its rank file slot= list (empty without a rank file).
  std::vector<std::string> rank_slots;

  // The part a rank runs, its application number.
  int32_t rank_app(int32_t rank) const;

  // The host name for messages and the report.
  std::string host_label(int host) const;
  std::string rank_host(int32_t rank) const { return host_label(placement.rank_host[rank]); }
  bool rank_here(int32_t rank) const { return host_here[placement.rank_host[rank]]; }
};

using Resolver = std::function<std::vector<in_addr_t>(const std::string&)>;

// `id_seed` makes the job id when --id is not given (never 0).
LaunchPlan make_plan(const Options& options, const HostIdentity& self, const Resolver& resolve,
                     uint32_t id_seed);

// A job id from values that differ between launchers started together.
uint32_t job_id_seed(uint32_t pid, int64_t seconds, int64_t nanoseconds);

}  // namespace zr
