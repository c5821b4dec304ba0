// The objects ranks are bound to, as read from hwloc's topologies:
// synthetic ones, whose every object's CPUs `hwloc-calc -i "<topology>"
// numa:1 --intersect pu` confirms, with NUMA nodes hung under packages,
// under L3 caches and at the machine, and caches wherever they are.
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cpu_topology.hpp"
#include "host_topology.hpp"

namespace zr {
namespace {

std::string objects_text(const std::vector<CpuList>& objects) {
  std::string out;
  for (const CpuList& o : objects) out += (out.empty() ? "" : " ") + cpu_list_text(o);
  return out;
}

TEST(CpuTopology, ObjectsOfSyntheticTopologies) {
  if (!topology_available()) GTEST_SKIP() << "built without hwloc";
  struct Case {
    const char* topology;
    BindTo to;
    const char* objects;
  };
  const Case cases[] = {
      // NUMA nodes under L3 caches: each node's own CPUs, not its package's.
      {"package:2 numa:2 l3:1 core:2 pu:2", BindTo::kNuma, "0-3 4-7 8-11 12-15"},
      {"package:2 numa:2 l3:1 core:2 pu:2", BindTo::kL3cache, "0-3 4-7 8-11 12-15"},
      {"package:2 numa:2 l3:1 core:2 pu:2", BindTo::kPackage, "0-7 8-15"},
      // Two NUMA nodes within one L3 cache.
      {"package:1 l3:2 numa:2 core:2 pu:1", BindTo::kNuma, "0-1 2-3 4-5 6-7"},
      {"package:1 l3:2 numa:2 core:2 pu:1", BindTo::kL3cache, "0-3 4-7"},
      // A node per package, and one node for the whole machine.
      {"package:2 [numa] core:4 pu:2", BindTo::kNuma, "0-7 8-15"},
      {"package:2 core:2 pu:2", BindTo::kNuma, "0-7"},
      {"package:2 core:2 pu:2", BindTo::kL3cache, ""},
      {"package:2 l3:2 l2:2 core:1 pu:2", BindTo::kL3cache, "0-3 4-7 8-11 12-15"},
      {"package:2 l3:2 l2:2 core:1 pu:2", BindTo::kCore, "0-1 2-3 4-5 6-7 8-9 10-11 12-13 14-15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.topology) + " " + bind_to_name(c.to));
    ASSERT_EQ(setenv("HWLOC_SYNTHETIC", c.topology, 1), 0);
    HostTopology topology(/*caches=*/true);
    HostCpus cpus;
    ASSERT_EQ(read_topology_objects(c.to, topology, &cpus), "");
    EXPECT_FALSE(cpus.this_system);
    EXPECT_EQ(objects_text(cpus.objects), c.objects);
  }
}

}  // namespace
}  // namespace zr
