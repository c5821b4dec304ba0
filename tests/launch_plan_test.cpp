// Which hosts are this one, the listener's address, and the plan built
// from them, with this machine's identity given rather than looked up.
#include "launch_plan.hpp"

#include <arpa/inet.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zr {
namespace {

in_addr_t ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

HostIdentity node7() {
  HostIdentity self;
  self.name = "node7.cluster.example";
  self.name_addresses = {ip("127.0.1.1"), ip("10.0.0.7")};
  self.interface_addresses = {ip("127.0.0.1"), ip("10.0.0.7"), ip("192.168.5.7")};
  return self;
}

TEST(IsThisHost, NamesAndWrittenAddressesOfThisMachine) {
  const HostIdentity self = node7();
  const std::map<std::string, bool> cases = {
      {"localhost", true},
      {"node7.cluster.example", true},
      {"node7", true},
      {"127.0.0.1", true},
      {"10.0.0.7", true},
      {"192.168.5.7", true},
      // Other loopback addresses stand for other hosts in tests and setups.
      {"127.0.0.2", false},
      {"10.0.0.8", false},
      {"node7.other.example", false},
      {"node70", false},
      {"10.0.0.7.example", false},
  };
  for (const auto& [host, here] : cases) EXPECT_EQ(is_this_host(host, self), here) << host;
}

TEST(OutwardAddress, PrefersTheNameOverInterfacesAndNeverLoopback) {
  HostIdentity self = node7();
  EXPECT_EQ(outward_address(self), "10.0.0.7");
  self.name_addresses = {ip("127.0.1.1")};
  self.interface_addresses = {ip("127.0.0.1"), ip("192.168.5.7")};
  EXPECT_EQ(outward_address(self), "192.168.5.7");
  self.interface_addresses = {ip("127.0.0.1")};
  EXPECT_EQ(outward_address(self), "127.0.0.1");
}

Options with_hosts(int32_t np, std::vector<HostSlots> hosts) {
  Options o;
  o.np = np;
  o.hosts = std::move(hosts);
  o.command = {"prog"};
  return o;
}

std::vector<in_addr_t> resolve(const std::string& host) {
  if (host == "peer") return {ip("10.0.0.9")};
  if (host == "alias") return {ip("192.168.5.7")};  // this machine, by another name
  return {};
}

TEST(MakePlan, ThisHostsAddressStartsNoRemoteShell) {
  const LaunchPlan p = make_plan(with_hosts(4, {{"10.0.0.7", 2}, {"127.0.0.1", 2}}), node7(), resolve, 5);
  EXPECT_FALSE(p.multi_host);
  EXPECT_EQ(p.bind, "127.0.0.1");
  EXPECT_EQ(p.rank_host(0), "node7.cluster.example") << "reported under this host's name";
  EXPECT_TRUE(p.rank_here(3));
}

TEST(MakePlan, RemoteHostsGetTheOutwardAddressUnlessTheyAreThisMachine) {
  const LaunchPlan p = make_plan(with_hosts(4, {{"node7", 2}, {"peer", 2}}), node7(), resolve, 5);
  EXPECT_TRUE(p.multi_host);
  EXPECT_EQ(p.bind, "10.0.0.7");
  EXPECT_FALSE(p.rank_here(2));
  EXPECT_EQ(p.rank_host(2), "peer");
  EXPECT_EQ(p.host_addresses[1], std::vector<in_addr_t>{ip("10.0.0.9")});
  EXPECT_EQ(p.timeout, default_timeout(4, true));
  EXPECT_EQ(p.agent_connect_limit, default_timeout(4, true));

  const LaunchPlan q = make_plan(with_hosts(2, {{"alias", 2}}), node7(), resolve, 5);
  EXPECT_TRUE(q.multi_host) << "a name is this host only by name";
  EXPECT_TRUE(q.host_on_machine[0]);
  EXPECT_EQ(q.bind, "127.0.0.1");
}

TEST(MakePlan, OptionsWinAndTheIdIsNeverZero) {
  Options o = with_hosts(2, {});
  o.bind = "10.1.1.1";
  o.rank_timeout = 0;
  o.id = 77;
  LaunchPlan p = make_plan(o, node7(), resolve, 5);
  EXPECT_EQ(p.bind, "10.1.1.1");
  EXPECT_EQ(p.timeout, 0);
  EXPECT_EQ(p.agent_connect_limit, 0) << "no limit for the ranks, none for the agents";
  EXPECT_EQ(p.id, 77);
  // A short limit for the ranks leaves the agents the job's default to
  // connect in; a longer one is theirs too.
  o.rank_timeout = 3;
  EXPECT_EQ(make_plan(o, node7(), resolve, 5).agent_connect_limit, default_timeout(2, true));
  o.rank_timeout = 600;
  EXPECT_EQ(make_plan(o, node7(), resolve, 5).agent_connect_limit, 600);
  o.id = 0;
  EXPECT_EQ(make_plan(o, node7(), resolve, 0x80000000u).id, 1);
  EXPECT_EQ(make_plan(o, node7(), resolve, 0x80000009u).id, 9);
}

}  // namespace
}  // namespace zr
