// The real Slurm test cluster that scripts/slurm/up.sh brings up (three
// nodes n1..n3, each in its own network namespace, the Slurm clients in a
// namespace of their own), as the environment names it: its client
// commands, the processes on its nodes, and allocations that zavare_run
// runs in. Without the cluster the test fails and says how to bring it up.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher_run.hpp"
#include "proc_stat.hpp"

namespace zt {

struct SlurmCluster {
  std::string exec;  // runs a command on the cluster's submit host
  std::string dir;
  static constexpr int kNodes = 3;
};

// The cluster the environment names, or a failure that says why not.
::testing::AssertionResult find_slurm_cluster(SlurmCluster* c);

// Node k's name, n1 for k = 0.
std::string slurm_node(int k);
// A node's network namespace, as an inode number.
unsigned long long node_namespace(const SlurmCluster& c, const std::string& node);
// The network between the nodes (CIDR, e.g. "10.77.0.0/24"), read from the
// cluster's own hosts file; empty when it cannot be read.
std::string slurm_subnet(const SlurmCluster& c);
// A Slurm client command, run to its end on the submit host: its output.
std::string slurm_client(const SlurmCluster& c, const std::vector<std::string>& argv);
// What runs on the node besides Slurm's own daemon and the namespace's
// holder.
std::vector<ProcStat> left_on_node(const SlurmCluster& c, const std::string& node);
::testing::AssertionResult nodes_empty_within(const SlurmCluster& c, int timeout_ms);

// "2(x2),1,1" as SLURM_TASKS_PER_NODE says it, node by node: {2, 2, 1, 1};
// empty when it cannot be read.
std::vector<int32_t> tasks_per_node(const std::string& text);

// One allocation of all the nodes, named so that it can be cancelled
// whatever the test left behind; zavare_run runs in it on the submit host,
// as salloc runs its command there. Six tasks, as Slurm spreads them, or
// per_node tasks on each node.
class SlurmAllocation {
 public:
  static constexpr int kTasks = 6;

  SlurmAllocation(const SlurmCluster& c, const std::vector<std::string>& args, const std::string& cwd = "",
                  const std::vector<std::string>& salloc_args = {}, int per_node = 0);
  ~SlurmAllocation();
  SlurmAllocation(const SlurmAllocation&) = delete;
  SlurmAllocation& operator=(const SlurmAllocation&) = delete;

  LauncherRun& run() { return *run_; }
  const std::string& name() const { return name_; }
  // Ranks per node as the allocation stated it.
  std::vector<int32_t> tasks_per_node() const;
  // zavare_run itself, under salloc and the shell it exec'ed.
  pid_t launcher_pid() const;

 private:
  const SlurmCluster& cluster_;
  std::string name_;
  std::unique_ptr<LauncherRun> run_;
};

}  // namespace zt
