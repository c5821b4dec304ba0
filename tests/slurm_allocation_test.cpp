#include "slurm_allocation.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher_choice.hpp"

namespace zr {
namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string s;
  for (const std::string& n : names) s += (s.empty() ? "" : " ") + n;
  return s;
}

TEST(ExpandHostlist, Accepted) {
  struct Case {
    const char* text;
    const char* names;
  };
  const Case cases[] = {
      {"vm", "vm"},
      {"n[1-3]", "n1 n2 n3"},
      {"node[01-04,07],gpu1", "node01 node02 node03 node04 node07 gpu1"},
      {"n[8-10]", "n8 n9 n10"},
      {"n[098-101]", "n098 n099 n100 n101"},
      {"n[5]", "n5"},
      {"x[1-2]y", "x1y x2y"},
      {"rack[1-2]-n[01-02]", "rack1-n01 rack1-n02 rack2-n01 rack2-n02"},
      {"a,b[1-2],c", "a b1 b2 c"},
      {"10.0.0.[1-2]", "10.0.0.1 10.0.0.2"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> out;
    std::string error;
    ASSERT_TRUE(expand_hostlist(c.text, &out, &error)) << c.text << ": " << error;
    EXPECT_EQ(joined(out), c.names) << c.text;
  }
}

TEST(ExpandHostlist, Rejected) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "empty entry in ''"},
      {"a,,b", "empty entry in 'a,,b'"},
      {"a,", "empty entry in 'a,'"},
      {"n[1-3", "unclosed '[' in 'n[1-3'"},
      {"n1-3]", "']' without '[' in 'n1-3]'"},
      {"n[1-2]]", "']' without '[' in 'n[1-2]]'"},
      {"n[1-[2]]", "nested '[' in 'n[1-[2]]'"},
      {"n[]", "bad range '' in 'n[]'"},
      {"n[a-b]", "bad range 'a-b' in 'n[a-b]'"},
      {"n[1--2]", "bad range '1--2' in 'n[1--2]'"},
      {"n[1,]", "bad range '' in 'n[1,]'"},
      {"n[3-1]", "range '3-1' runs backwards in 'n[3-1]'"},
      {"n[1-9999999999999999999]", "bad range '1-9999999999999999999' in 'n[1-9999999999999999999]'"},
      {"-n[1-2]", "bad host name '-n1': begins with '-'"},
      {"a b", "bad host name 'a b'"},
      // Expansion is bounded before anything is built.
      {"n[0-99999999999]", "more than 1048576 host names in 'n[0-99999999999]'"},
      {"n[1-2]x[1-1000000]", "more than 1048576 host names"},
      {"a[1-1048576],b", "more than 1048576 host names"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> out{"untouched"};
    std::string error;
    EXPECT_FALSE(expand_hostlist(c.text, &out, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    EXPECT_EQ(joined(out), "untouched") << c.text;
  }
}

TEST(TasksPerNode, ParsedAndRejected) {
  struct Case {
    const char* text;
    std::vector<int32_t> counts;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"2(x3),1", {2, 2, 2, 1}, nullptr},
      {"4,1(x2)", {4, 1, 1}, nullptr},
      {"1(x3)", {1, 1, 1}, nullptr},
      {"5", {5}, nullptr},
      {"", {}, "bad entry ''"},
      {"0", {}, "bad entry '0'"},
      {"-1", {}, "bad entry '-1'"},
      {"2,,1", {}, "bad entry ''"},
      {"2(x0)", {}, "bad entry '2(x0)'"},
      {"2(3)", {}, "bad entry '2(3)'"},
      {"2(x3", {}, "bad entry '2(x3'"},
      {"2(x)", {}, "bad entry '2(x)'"},
      {"(x3)", {}, "bad entry '(x3)'"},
      {"2147483648", {}, "bad entry '2147483648'"},
      {"1(x1048576),1", {}, "more than 1048576 nodes"},
  };
  for (const Case& c : cases) {
    std::vector<int32_t> out;
    std::string error;
    const bool ok = parse_tasks_per_node(c.text, &out, &error);
    if (c.error == nullptr) {
      ASSERT_TRUE(ok) << c.text << ": " << error;
      EXPECT_EQ(out, c.counts) << c.text;
    } else {
      EXPECT_FALSE(ok) << c.text;
      EXPECT_EQ(error, c.error) << c.text;
    }
  }
}

TEST(SlurmAllocation, ReadFromTheEnvironment) {
  struct Case {
    EnvMap env;
    bool inside;
    const char* nodes;  // "name:slots ..."; nullptr with error
    int32_t ntasks;
    const char* error;
  };
  const Case cases[] = {
      // As salloc -N3 -n7 sets them.
      {{{"SLURM_JOB_ID", "4"},
        {"SLURM_JOB_NODELIST", "n[1-3]"},
        {"SLURM_TASKS_PER_NODE", "5,1(x2)"},
        {"SLURM_NTASKS", "7"}},
       true, "n1:5 n2:1 n3:1", 7, nullptr},
      // Older names, and no task count (salloc -N3).
      {{{"SLURM_JOBID", "4"}, {"SLURM_NODELIST", "vm"}, {"SLURM_TASKS_PER_NODE", "1"}},
       true, "vm:1", 0, nullptr},
      {{{"SLURM_JOB_ID", "4"}, {"SLURM_JOB_NODELIST", "a,b"}}, true, "a:1 b:1", 0, nullptr},
      {{{"SLURM_JOB_ID", "4"}, {"SLURM_JOB_NODELIST", "n[1-3]"},
        {"SLURM_TASKS_PER_NODE", "2(x2)"}},
       true, nullptr, 0,
       "SLURM_TASKS_PER_NODE='2(x2)': counts 2 nodes, SLURM_JOB_NODELIST='n[1-3]' has 3"},
      {{{"SLURM_JOB_ID", "4"}, {"SLURM_JOB_NODELIST", "n1"}, {"SLURM_TASKS_PER_NODE", "x"}},
       true, nullptr, 0, "SLURM_TASKS_PER_NODE='x': bad entry 'x'"},
      {{{"SLURM_JOB_ID", "4"}, {"SLURM_JOB_NODELIST", "n1"}, {"SLURM_NTASKS", "0"}},
       true, nullptr, 0, "SLURM_NTASKS='0': not a positive number of tasks"},
      {{{"SLURM_JOB_ID", "4"}, {"SLURM_JOB_NODELIST", "n[1"}}, true, nullptr, 0,
       "SLURM_JOB_NODELIST='n[1': unclosed '[' in 'n[1'"},
      {{{"SLURM_JOB_NODELIST", "n1"}}, false, nullptr, 0,
       "not inside a Slurm allocation (SLURM_JOB_ID or SLURM_JOB_NODELIST is not set)"},
      {{{"SLURM_JOB_ID", "4"}, {"SLURM_JOB_NODELIST", ""}}, false, nullptr, 0,
       "not inside a Slurm allocation (SLURM_JOB_ID or SLURM_JOB_NODELIST is not set)"},
      {{}, false, nullptr, 0,
       "not inside a Slurm allocation (SLURM_JOB_ID or SLURM_JOB_NODELIST is not set)"},
  };
  for (const Case& c : cases) {
    const std::string shown = c.error != nullptr ? c.error : c.nodes;
    EXPECT_EQ(in_slurm_allocation(c.env), c.inside) << shown;
    SlurmAllocation a;
    std::string error;
    const bool ok = read_slurm_allocation(c.env, &a, &error);
    if (c.error != nullptr) {
      EXPECT_FALSE(ok) << shown;
      EXPECT_EQ(error, c.error);
      continue;
    }
    ASSERT_TRUE(ok) << error;
    std::string nodes;
    for (const HostSlots& h : a.nodes) {
      nodes += (nodes.empty() ? "" : " ") + h.host + ":" + std::to_string(h.slots);
    }
    EXPECT_EQ(nodes, c.nodes);
    EXPECT_EQ(a.ntasks, c.ntasks) << shown;
    EXPECT_EQ(a.job_id, "4");
  }
}

// Slurm's own names replace the parser's, node by node, slots kept; a
// different count means the two read the list differently.
TEST(SlurmAllocation, RenamedFromScontrol) {
  SlurmAllocation a;
  a.node_list = "n[1-2]";
  a.nodes = {{"n1", 4}, {"n2", 1}};
  EXPECT_EQ(rename_nodes({"node-a", "node-b"}, &a), "");
  ASSERT_EQ(a.nodes.size(), 2u);
  EXPECT_EQ(a.nodes[0].host, "node-a");
  EXPECT_EQ(a.nodes[0].slots, 4);
  EXPECT_EQ(a.nodes[1].host, "node-b");
  EXPECT_EQ(rename_nodes({"x"}, &a),
            "scontrol expands the node list 'n[1-2]' to 1 nodes, the allocation's variables "
            "count 2");
  EXPECT_EQ(a.nodes[0].host, "node-a");
}

TEST(LauncherChoice, FromTheCommandLineAndTheEnvironment) {
  using L = Launcher;
  struct Case {
    L requested;
    bool in_allocation, host_list, external;
    L chosen;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {L::kAuto, false, false, false, L::kLocal, nullptr},
      {L::kAuto, false, true, false, L::kAuto, nullptr},
      {L::kAuto, true, false, false, L::kSlurm, nullptr},
      {L::kAuto, true, true, false, L::kAuto, nullptr},
      {L::kAuto, true, false, true, L::kLocal, nullptr},
      {L::kLocal, true, false, false, L::kLocal, nullptr},
      {L::kRsh, true, true, false, L::kRsh, nullptr},
      {L::kSlurm, true, false, false, L::kSlurm, nullptr},
      {L::kSlurm, false, false, false, L::kAuto,
       "--launcher slurm: not inside a Slurm allocation (SLURM_JOB_ID or "
       "SLURM_JOB_NODELIST is not set)"},
      {L::kSlurm, true, true, false, L::kAuto,
       "--launcher slurm takes the hosts from the allocation; it cannot be "
       "used with --hosts or --hostfile"},
      {L::kSlurm, true, false, true, L::kAuto,
       "--external-ranks cannot be used with --launcher slurm"},
  };
  for (const Case& c : cases) {
    LauncherFacts facts;
    facts.in_allocation = c.in_allocation;
    facts.host_list_given = c.host_list;
    facts.external_ranks = c.external;
    Launcher chosen = L::kAuto;
    const std::string error = choose_launcher(c.requested, facts, &chosen);
    const std::string shown = std::string(launcher_name(c.requested)) + " " +
                              std::to_string(c.in_allocation) + std::to_string(c.host_list) +
                              std::to_string(c.external);
    EXPECT_EQ(error, c.error != nullptr ? c.error : "") << shown;
    if (c.error == nullptr) {
      EXPECT_EQ(chosen, c.chosen) << shown;
    }
  }
}

TEST(LauncherChoice, SettledByTheHosts) {
  using L = Launcher;
  struct Case {
    L chosen;
    bool remote;
    L settled;
    const char* error;
  };
  const Case cases[] = {
      {L::kAuto, false, L::kLocal, ""},
      {L::kAuto, true, L::kRsh, ""},
      {L::kRsh, false, L::kRsh, ""},
      {L::kSlurm, false, L::kSlurm, ""},
      {L::kLocal, false, L::kLocal, ""},
      {L::kLocal, true, L::kLocal,
       "--launcher local: the host list names other hosts than this one"},
  };
  for (const Case& c : cases) {
    Launcher settled = L::kLocal;
    EXPECT_EQ(settle_launcher(c.chosen, c.remote, &settled), c.error);
    EXPECT_EQ(settled, c.settled) << launcher_name(c.chosen) << c.remote;
  }
}

TEST(LauncherChoice, NamesRoundTrip) {
  for (Launcher l : {Launcher::kAuto, Launcher::kLocal, Launcher::kRsh, Launcher::kSlurm}) {
    Launcher back = Launcher::kAuto;
    ASSERT_TRUE(parse_launcher(launcher_name(l), &back));
    EXPECT_EQ(back, l);
  }
  Launcher unchanged = Launcher::kRsh;
  EXPECT_FALSE(parse_launcher("ssh", &unchanged));
  EXPECT_FALSE(parse_launcher("", &unchanged));
  EXPECT_EQ(unchanged, Launcher::kRsh);
}

}  // namespace
}  // namespace zr
