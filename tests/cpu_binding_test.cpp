// Which CPUs each rank of a host is bound to, from the objects of the
// host's topology at the chosen level, and the taskset -c form they are
// reported in.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cpu_binding.hpp"

namespace zr {
namespace {

// 2 packages x 4 cores x 2 hardware threads, CPUs numbered in order.
std::vector<CpuList> level(int per_object, int count, const CpuList& allowed = {}) {
  std::vector<CpuList> out;
  for (int o = 0; o < count; ++o) {
    CpuList cpus;
    for (int c = o * per_object; c < (o + 1) * per_object; ++c) {
      bool ok = allowed.empty();
      for (int32_t a : allowed) ok = ok || a == c;
      if (ok) cpus.push_back(c);
    }
    out.push_back(cpus);
  }
  return out;
}

std::string bound(const std::vector<CpuList>& lists) {
  std::string out;
  for (const CpuList& l : lists) out += (out.empty() ? "" : " ") + cpu_list_text(l);
  return out;
}

TEST(CpuBinding, TableOfCases) {
  const std::vector<CpuList> hwthreads = level(1, 16), cores = level(2, 8), packages = level(8, 2);
  struct Case {
    const char* name;
    std::vector<CpuList> objects;
    BindTo to;
    int32_t ranks, per_rank;
    bool oversubscribe;
    const char* cpus;   // the ranks' lists, or
    const char* error;  // why they cannot be bound
  };
  const Case cases[] = {
      {"core", cores, BindTo::kCore, 4, 1, false, "0-1 2-3 4-5 6-7", ""},
      {"package", packages, BindTo::kPackage, 2, 1, false, "0-7 8-15", ""},
      {"hwthread", hwthreads, BindTo::kHwthread, 3, 1, false, "0 1 2", ""},
      {"two cores per rank", cores, BindTo::kCore, 3, 2, false, "0-3 4-7 8-11", ""},
      {"every core", cores, BindTo::kCore, 8, 1, false,
       "0-1 2-3 4-5 6-7 8-9 10-11 12-13 14-15", ""},
      {"too many ranks", cores, BindTo::kCore, 9, 1, false, "",
       "9 ranks need 9 cores, but 8 can be used here (--oversubscribe shares them)"},
      {"too many ranks for hardware threads", hwthreads, BindTo::kHwthread, 17, 1, false, "",
       "17 ranks need 17 hardware threads, but 16 can be used here (--oversubscribe shares "
       "them)"},
      {"too many cores per rank", cores, BindTo::kCore, 3, 3, false, "",
       "3 ranks of 3 cores each need 9 cores, but 8 can be used here (--oversubscribe shares "
       "them)"},
      // NUMA nodes, packages and caches hold several ranks without
      // --oversubscribe, dealt out round robin: 8 ranks over the 4 NUMA
      // nodes of package:2 numa:2 l3:1 core:2 pu:2.
      {"ranks share NUMA nodes", level(4, 4), BindTo::kNuma, 8, 1, false,
       "0-3 4-7 8-11 12-15 0-3 4-7 8-11 12-15", ""},
      {"ranks share packages", packages, BindTo::kPackage, 3, 1, false, "0-7 8-15 0-7", ""},
      {"ranks share an L3 cache", level(16, 1), BindTo::kL3cache, 3, 1, false, "0-15 0-15 0-15",
       ""},
      {"two packages per rank share them", packages, BindTo::kPackage, 2, 2, false, "0-15 0-15",
       ""},
      {"oversubscribed share round robin", packages, BindTo::kPackage, 3, 1, true,
       "0-7 8-15 0-7", ""},
      {"oversubscribed with two per rank", cores, BindTo::kCore, 5, 2, true,
       "0-3 4-7 8-11 12-15 0-3", ""},
      // Only the CPUs this process may use count; objects without any are skipped.
      {"within a cpuset", level(2, 8, {3, 4, 5, 9}), BindTo::kCore, 3, 1, false, "3 4-5 9", ""},
      {"cpuset too narrow", level(2, 8, {3}), BindTo::kCore, 2, 1, false, "",
       "2 ranks need 2 cores, but 1 can be used here (--oversubscribe shares them)"},
      {"nothing to bind to", {}, BindTo::kL3cache, 1, 1, true, "", "no L3 caches to bind to"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CpuList> out;
    EXPECT_EQ(bind_ranks(c.objects, c.to, c.ranks, c.per_rank, c.oversubscribe, &out), c.error);
    if (*c.error == '\0') {
      EXPECT_EQ(bound(out), c.cpus);
    }
  }
}

TEST(CpuBinding, TasksetFormAndNames) {
  EXPECT_EQ(cpu_list_text({}), "");
  EXPECT_EQ(cpu_list_text({5}), "5");
  EXPECT_EQ(cpu_list_text({0, 1, 2, 3, 8, 10, 11}), "0-3,8,10-11");
  for (const char* name : {"none", "hwthread", "core", "l3cache", "numa", "package"}) {
    BindTo to = BindTo::kNone;
    EXPECT_TRUE(parse_bind_to(name, &to)) << name;
    EXPECT_STREQ(bind_to_name(to), name);
  }
  BindTo to = BindTo::kNone;
  EXPECT_FALSE(parse_bind_to("socket", &to));
}

}  // namespace
}  // namespace zr
