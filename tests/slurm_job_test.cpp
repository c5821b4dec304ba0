// Jobs inside an allocation of the real Slurm test cluster that
// scripts/test-all.sh brings up (three nodes, each in its own network
// namespace): ranks go where the allocation says, the agents are one job
// step, the allocation's end and the launcher's signals behave as on one
// host, and nothing of a job is left on any node. Without the cluster every
// test fails and says so. The scenarios every fabric shares run on this
// cluster too, from job_across_hosts_test.cpp.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "job_dir.hpp"
#include "launcher_run.hpp"
#include "mpi_programs.hpp"
#include "report_reader.hpp"
#include "slurm_cluster.hpp"
#include "text_file.hpp"

namespace zt {
namespace {

constexpr int kJobMs = 90000;
constexpr int kGoneMs = 20000;

class SlurmJob : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(find_slurm_cluster(&cluster_)); }
  SlurmCluster cluster_;
};

// Fewer ranks than slots: the nodes left without a rank get no agent, and
// the table waits for none.
TEST_F(SlurmJob, FewerRanksThanSlotsUseTheFirstNodesOnly) {
  SlurmAllocation a(cluster_, {"-n", "2", bin("examples/ring")});
  ASSERT_TRUE(a.run().finish(kJobMs)) << a.run().describe();
  EXPECT_EQ(a.run().exit_code(), 0) << a.run().describe();
  EXPECT_EQ(count_lines_with(a.run().out(), "of 2 passed the token"), 2) << a.run().describe();
  EXPECT_TRUE(nodes_empty_within(cluster_, kGoneMs));
}

TEST_F(SlurmJob, AgentsRunAsOneStepAndRanksRunOnTheirNodes) {
  JobDir dir;
  SlurmAllocation a(cluster_, {rank_program(), dir.path(), "hold"});
  ASSERT_TRUE(a.run().wait_until([&] { return dir.count("ready", 6) == 6; }, kJobMs))
      << a.run().describe();
  const std::string steps =
      slurm_client(cluster_, {"squeue", "--steps", "--noheader", "--name=" + a.name(), "-o", "%j %N"});
  EXPECT_EQ(count_lines_equal(steps, "zavare_agent n[1-3]"), 1) << steps;
  // Each rank lives in the network namespace of the node it was placed on.
  std::map<std::string, int> on_node;
  for (int r = 0; r < 6; ++r) {
    const Record rec = dir.record("rank." + std::to_string(r));
    const unsigned long long inode = net_namespace_of(atoi(rec.at("pid").c_str()));
    for (const std::string node : {"n1", "n2", "n3"}) {
      if (inode == node_namespace(cluster_, node)) ++on_node[node];
    }
  }
  const std::vector<int32_t> per_node = a.tasks_per_node();
  ASSERT_EQ(per_node.size(), 3u);
  EXPECT_EQ(on_node["n1"], per_node[0]);
  EXPECT_EQ(on_node["n2"], per_node[1]);
  EXPECT_EQ(on_node["n3"], per_node[2]);
  dir.touch("go");
  ASSERT_TRUE(a.run().finish(kJobMs)) << a.run().describe();
  EXPECT_EQ(a.run().exit_code(), 0) << a.run().describe();
  EXPECT_TRUE(nodes_empty_within(cluster_, kGoneMs));
}

TEST_F(SlurmJob, DriverUnderLingerNamesEachRanksNode) {
  JobDir dir;
  const std::string report = dir.file("report.json");
  SlurmAllocation a(cluster_, {"--linger", "1", "--report", report, bin("process/zavare_test")});
  ASSERT_TRUE(a.run().finish(kJobMs)) << a.run().describe();
  EXPECT_EQ(a.run().exit_code(), 0) << a.run().describe();
  const auto doc = read_report(report);
  ASSERT_TRUE(doc.is_object()) << a.run().describe();
  EXPECT_EQ(doc["outcome"], "success");
  const std::string id = std::to_string(doc["id"].get<int>());
  std::map<std::string, int> smp_process;
  for (const auto& r : doc["ranks"]) ++smp_process[r["host"].get<std::string>()];
  std::map<std::string, int> smp_id;
  for (const auto& r : doc["ranks"]) {
    const std::string host = r["host"];
    const std::string rank = std::to_string(r["rank"].get<int>());
    EXPECT_EQ(count_lines_equal(a.run().err(), host + " Rank=" + rank + "\tNP=6\tID=" + id +
                                                   "\tSMP_ID=" + std::to_string(smp_id[host]++) +
                                                   "\tSMP_PROCESS=" +
                                                   std::to_string(smp_process[host])),
              1)
        << a.run().describe();
    EXPECT_EQ(r["signal"], SIGTERM) << r.dump();
  }
  EXPECT_TRUE(nodes_empty_within(cluster_, kGoneMs));
}

// Programs that speak PMI-1 share one key-value space across the nodes,
// and MPICH's ranks, started by the agents of the step, reach each other
// and find the names they publish.
TEST_F(SlurmJob, PmiAndMpiProgramsSpanTheNodes) {
  ASSERT_TRUE(mpi_programs_built());
  const struct {
    std::string program;
    std::vector<std::string> lines;  // the job's output, sorted
  } cases[] = {
      {"tests/pmi1_client_rank", {}},
      {"tests/mpi/ring", {"ring of 6: token 15"}},
      {"tests/mpi/names", sorted_lines("rank 0: published zavare-names-test as zavare-port-6\n"
                                       "rank 0: second publish failed: MPI_ERR_NAME\n"
                                       "rank 5: looked up zavare-names-test: zavare-port-6\n"
                                       "rank 0: unpublished zavare-names-test\n"
                                       "rank 5: lookup after unpublish failed: MPI_ERR_NAME\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    SlurmAllocation a(cluster_, {bin(c.program)});
    ASSERT_TRUE(a.run().finish(kJobMs)) << a.run().describe();
    EXPECT_EQ(a.run().exit_code(), 0) << a.run().describe();
    EXPECT_EQ(sorted_lines(a.run().out()), c.lines) << a.run().describe();
    EXPECT_TRUE(nodes_empty_within(cluster_, kGoneMs));
  }
}

// Slurm ends the step when the allocation's time runs out (one minute, its
// least): the job ends as on SIGTERM, and nothing of it is left on a node.
TEST_F(SlurmJob, TheAllocationsTimeLimitEndsTheJobLeavingNothing) {
  JobDir dir;
  SlurmAllocation a(cluster_, {rank_program(), dir.path(), "sleep"}, "", {"--time=1"});
  ASSERT_TRUE(a.run().wait_until([&] { return dir.count("ready", 6) == 6; }, kJobMs))
      << a.run().describe();
  // The limit is checked every 30 s or so, and the step gets its grace.
  ASSERT_TRUE(a.run().finish(150000)) << a.run().describe();
  EXPECT_EQ(a.run().exit_code(), 128 + SIGTERM) << a.run().describe();
  EXPECT_NE(a.run().err().find("received SIGTERM, ending this host's ranks"), std::string::npos)
      << a.run().describe();
  EXPECT_TRUE(nodes_empty_within(cluster_, kGoneMs));
}

TEST_F(SlurmJob, AgentThatCannotStartEndsTheJobNamingTheNodes) {
  SlurmAllocation a(cluster_, {"--agent", "/nonexistent/zavare_agent", bin("examples/ring")});
  ASSERT_TRUE(a.run().finish(kJobMs)) << a.run().describe();
  EXPECT_NE(a.run().exit_code(), 0) << a.run().describe();
  EXPECT_NE(a.run().err().find("before zavare_agent connected from n1, n2, n3"), std::string::npos)
      << a.run().describe();
  EXPECT_TRUE(nodes_empty_within(cluster_, kGoneMs));
}

// However zavare_run ends, nothing of its job stays on any node (SIGKILL:
// JobAcrossHosts.KillingTheLauncherLeavesNothingOnAnyHost).
class SlurmJobEnd : public SlurmJob, public ::testing::WithParamInterface<int> {};

TEST_P(SlurmJobEnd, LeavesNothingOnAnyNode) {
  const int sig = GetParam();
  JobDir dir;
  SlurmAllocation a(cluster_, {rank_program(), dir.path(), "stubborn"});
  ASSERT_TRUE(a.run().wait_until([&] { return dir.count("ready", 6) == 6; }, kJobMs))
      << a.run().describe();
  const pid_t launcher = a.launcher_pid();
  ASSERT_GT(launcher, 0) << a.run().describe();
  ASSERT_EQ(kill(launcher, sig), 0);
  ASSERT_TRUE(a.run().finish(kJobMs)) << a.run().describe();
  EXPECT_EQ(a.run().exit_code(), 128 + sig) << a.run().describe();
  EXPECT_TRUE(wait_gone(dir.processes(), kGoneMs).empty()) << describe(still_running(dir.processes()));
  EXPECT_TRUE(nodes_empty_within(cluster_, kGoneMs));
}

INSTANTIATE_TEST_SUITE_P(Signals, SlurmJobEnd, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST_F(SlurmJob, BatchJobOfTheExampleScript) {
  JobDir dir;
  const std::string output = dir.file("ring.out");
  const std::string path = "PATH=" + bin("launcher") + ":" + getenv("PATH");
  SpawnSpec spec;
  spec.argv = {cluster_.exec, "sbatch", "--wait", "--quiet", "--output=" + output,
               "--chdir=" + bin("examples"), "--export=ALL," + path,
               std::string(ZAVARE_SOURCE_DIR) + "/examples/sbatch_ring.sh"};
  Subprocess sbatch(spec);
  ASSERT_TRUE(sbatch.finish(kJobMs)) << sbatch.describe();
  EXPECT_EQ(sbatch.exit_code(), 0) << sbatch.describe() << read_text(output);
  const std::string out = read_text(output);
  expect_ranks_said(
      out, 6, [](int r) { return "ring: rank " + std::to_string(r) + " of 6 passed the token"; }, out);
  EXPECT_TRUE(nodes_empty_within(cluster_, kGoneMs));
}

}  // namespace
}  // namespace zt
