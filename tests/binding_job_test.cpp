// CPU binding on real ranks: what sched_getaffinity tells each rank (as
// taskset -p prints it), what --report-bindings and --report say, a
// synthetic topology handed to the host server through HWLOC_SYNTHETIC,
// and a cpuset around zavare_run that no rank leaves.
#include <sched.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "job_dir.hpp"
#include "launcher_run.hpp"
#include "netns_hosts.hpp"
#include "report_reader.hpp"
#include "text_file.hpp"

namespace zt {
namespace {

constexpr int kJobMs = 60000;
// Each rank prints "rank R: L", L being its own affinity list.
const char kShowAffinity[] =
    "echo \"rank $ZAVARE_RANK: $(taskset -pc $$ | sed 's/.*: //')\"";

std::map<int, std::string> affinity_of(const std::string& out) {
  std::map<int, std::string> got;
  const std::regex line(R"(rank (\d+): (\S+))");
  for (const std::string& l : lines_in(out)) {
    std::smatch m;
    if (std::regex_match(l, m, line)) got[std::stoi(m[1])] = m[2];
  }
  return got;
}

std::set<int> cpus_in(const std::string& list) {
  std::set<int> out;
  const std::regex range(R"((\d+)(?:-(\d+))?)");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), range); it != std::sregex_iterator(); ++it) {
    const int lo = std::stoi((*it)[1]);
    const int hi = (*it)[2].matched ? std::stoi((*it)[2]) : lo;
    for (int c = lo; c <= hi; ++c) out.insert(c);
  }
  return out;
}

// This process's CPUs in the taskset -c form: what an unbound rank may use.
std::string own_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return "";
  std::string out;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &set)) continue;
    int last = c;
    while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
    out += (out.empty() ? "" : ",") + std::to_string(c) + (last > c ? "-" + std::to_string(last) : "");
    c = last;
  }
  return out;
}

int machine_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}

TEST(BindingJob, RanksBoundToCoresGetDisjointCpusAndSayWhich) {
  const int n = machine_cpus();
  ASSERT_GE(n, 1);
  JobDir dir;
  const std::string report = dir.file("report.json");
  LauncherRun run({"-n", std::to_string(n), "--bind-to", "core", "--report-bindings", "--report",
                   report, "sh", "-c", kShowAffinity});
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
  const std::map<int, std::string> got = affinity_of(run.out());
  ASSERT_EQ(got.size(), static_cast<size_t>(n)) << run.describe();
  std::set<int> seen;
  const auto doc = read_report(report);
  for (const auto& [rank, list] : got) {
    for (int c : cpus_in(list)) EXPECT_TRUE(seen.insert(c).second) << "cpu " << c << " twice";
    // What the rank sees is what was reported, on the terminal and in the report.
    const std::string said = "zavare_run: rank " + std::to_string(rank) + " on " +
                             doc["ranks"][rank]["host"].get<std::string>() + ": cpus " + list;
    EXPECT_EQ(count_lines_equal(run.err(), said), 1) << said << "\n" << run.describe();
    EXPECT_EQ(doc["ranks"][rank]["cpus"], list);
  }
}

TEST(BindingJob, NoRankIsBoundOutsideTheCpusetAroundTheLauncher) {
  ASSERT_GE(machine_cpus(), 1);
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  int last = -1;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) last = c;
  }
  RunSetup only_last;
  only_last.prefix = {"taskset", "-c", std::to_string(last)};
  for (const char* bind : {"none", "core", "hwthread"}) {
    SCOPED_TRACE(bind);
    LauncherRun run({"-n", "3", "--bind-to", bind, "--oversubscribe", "sh", "-c", kShowAffinity},
                    only_last);
    ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
    EXPECT_EQ(run.exit_code(), 0) << run.describe();
    const std::map<int, std::string> got = affinity_of(run.out());
    EXPECT_EQ(got.size(), 3u) << run.describe();
    for (const auto& [rank, list] : got) EXPECT_EQ(list, std::to_string(last)) << "rank " << rank;
  }
  // Without --oversubscribe, one CPU is too few for three ranks.
  LauncherRun refused({"-n", "3", "--bind-to", "core", "sh", "-c", kShowAffinity}, only_last);
  ASSERT_TRUE(refused.finish(kJobMs)) << refused.describe();
  EXPECT_EQ(refused.exit_code(), 1) << refused.describe();
  EXPECT_NE(refused.err().find("cannot be bound: --bind-to core: 3 ranks need 3 cores, but 1 can "
                               "be used here (--oversubscribe shares them)\n"),
            std::string::npos)
      << refused.describe();
}

// Each host's server binds its own ranks and says so over its link.
TEST(BindingJob, AgentsBindTheirRanksAndReportThem) {
  NetnsHosts hosts(2);
  ASSERT_TRUE(hosts.ok()) << hosts.error();
  JobDir dir;
  const std::string report = dir.file("report.json");
  LauncherRun run({"-n", "4", "--hosts", hosts.hosts(2), "--bind", hosts.launcher_address(),
                   "--rsh", hosts.rsh(), "--bind-to", "core", "--oversubscribe",
                   "--report-bindings", "--report", report, "sh", "-c", kShowAffinity});
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
  const std::map<int, std::string> got = affinity_of(run.out());
  ASSERT_EQ(got.size(), 4u) << run.describe();
  const auto doc = read_report(report);
  for (const auto& [rank, list] : got) {
    EXPECT_EQ(count_lines_equal(run.err(), "zavare_run: rank " + std::to_string(rank) + " on " +
                                               hosts.address(rank / 2) + ": cpus " + list),
              1)
        << run.describe();
    EXPECT_EQ(doc["ranks"][rank]["cpus"], list);
  }
  EXPECT_TRUE(hosts.all_empty_after(5000));
}

// Each rank's CPUs as --report-bindings gave them, by rank.
std::vector<std::string> reported(const std::string& err, int np) {
  const std::regex said(R"(zavare_run: rank (\d+) on \S+: cpus (\S+)(?: \(not bound\))?)");
  std::vector<std::string> got(static_cast<size_t>(np));
  for (const std::string& l : lines_in(err)) {
    std::smatch m;
    if (std::regex_match(l, m, said)) got.at(std::stoul(m[1])) = m[2];
  }
  return got;
}

// A topology that is not this machine's is used to compute and report
// the bindings; they are not applied, since its CPUs need not exist.
TEST(BindingJob, SyntheticTopologyShowsThePlacement) {
  RunSetup synthetic;
  synthetic.extra_env = {"HWLOC_SYNTHETIC=package:2 [numa] core:4 pu:2"};
  struct Case {
    std::vector<std::string> options;
    int np;
    std::vector<std::string> cpus;
  };
  const Case cases[] = {
      {{"--bind-to", "core"}, 4, {"0-1", "2-3", "4-5", "6-7"}},
      {{"--bind-to", "package"}, 2, {"0-7", "8-15"}},
      {{"--bind-to", "hwthread"}, 3, {"0", "1", "2"}},
      {{"--cpus-per-rank", "2"}, 3, {"0-3", "4-7", "8-11"}},
      {{"--bind-to", "numa"}, 2, {"0-7", "8-15"}},
      {{"--bind-to", "package", "--oversubscribe"}, 3, {"0-7", "8-15", "0-7"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-n", std::to_string(c.np), "--report-bindings"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"true"});
    SCOPED_TRACE(c.options[1]);
    LauncherRun run(args, synthetic);
    ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
    EXPECT_EQ(run.exit_code(), 0) << run.describe();
    EXPECT_EQ(reported(run.err(), c.np), c.cpus) << run.describe();
  }
  // NUMA nodes under L3 caches, each node 4 CPUs (hwloc-calc -i ... numa:1
  // is 4-7), shared by more ranks than there are nodes without
  // --oversubscribe, as mpirun shares them.
  RunSetup numa_in_l3;
  numa_in_l3.extra_env = {"HWLOC_SYNTHETIC=package:2 numa:2 l3:1 core:2 pu:2"};
  const Case shared[] = {
      {{"--bind-to", "numa"}, 6, {"0-3", "4-7", "8-11", "12-15", "0-3", "4-7"}},
      {{"--bind-to", "l3cache"}, 5, {"0-3", "4-7", "8-11", "12-15", "0-3"}},
      {{"--bind-to", "package"}, 3, {"0-7", "8-15", "0-7"}},
  };
  for (const Case& c : shared) {
    std::vector<std::string> args = {"-n", std::to_string(c.np), "--report-bindings"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"true"});
    SCOPED_TRACE("shared " + c.options[1]);
    LauncherRun run(args, numa_in_l3);
    ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
    EXPECT_EQ(run.exit_code(), 0) << run.describe();
    EXPECT_EQ(reported(run.err(), c.np), c.cpus) << run.describe();
  }
  LauncherRun too_many({"-n", "9", "--bind-to", "core", "true"}, synthetic);
  ASSERT_TRUE(too_many.finish(kJobMs)) << too_many.describe();
  EXPECT_EQ(too_many.exit_code(), 1) << too_many.describe();
  char host[256] = "";
  gethostname(host, sizeof host);
  EXPECT_EQ(too_many.err(), "zavare_run: rank 0 (host " + std::string(host) +
                                ") cannot be bound: --bind-to core: 9 ranks need 9 cores, but 8 "
                                "can be used here (--oversubscribe shares them)\n")
      << too_many.describe();
}

// ppr counts this host's objects for the rank count and binds to them,
// N ranks to each; --use-hwthread-cpus and no -n count what they say.
TEST(BindingJob, PprAndTheDefaultRankCountFollowThisHostsTopology) {
  RunSetup synthetic;
  synthetic.extra_env = {"HWLOC_SYNTHETIC=package:2 [numa] core:4 pu:2"};
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> cpus;
  };
  const Case cases[] = {
      {{"--map-by", "ppr:2:package"}, {"0-7", "0-7", "8-15", "8-15"}},
      {{"--map-by", "ppr:1:numa"}, {"0-7", "8-15"}},
      {{"--map-by", "ppr:1:core", "--bind-to", "hwthread"},
       {"0", "1", "2", "3", "4", "5", "6", "7"}},
      // Unbound ranks may use what zavare_run may, whatever the topology.
      {{"--map-by", "ppr:1:node"}, {own_cpus()}},
      {{"--bind-to", "core"}, {"0-1", "2-3", "4-5", "6-7", "8-9", "10-11", "12-13", "14-15"}},
      {{"--use-hwthread-cpus"}, std::vector<std::string>(16, own_cpus())},
      {{"-n", "4", "--use-hwthread-cpus", "--cpus-per-rank", "4"}, {"0-3", "4-7", "8-11", "12-15"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--report-bindings"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"true"});
    SCOPED_TRACE(::testing::PrintToString(c.options));
    LauncherRun run(args, synthetic);
    ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
    EXPECT_EQ(run.exit_code(), 0) << run.describe();
    EXPECT_EQ(reported(run.err(), static_cast<int>(c.cpus.size())), c.cpus) << run.describe();
  }
  // More than ppr gives is refused before anything starts.
  LauncherRun too_many({"-n", "5", "--map-by", "ppr:2:package", "true"}, synthetic);
  ASSERT_TRUE(too_many.finish(kJobMs)) << too_many.describe();
  EXPECT_EQ(too_many.exit_code(), 2) << too_many.describe();
  EXPECT_EQ(too_many.err(),
            "zavare_run: -n 5: more ranks than --map-by ppr:2:package gives (4 on 1 host) "
            "(--oversubscribe allows that)\nTry 'zavare_run --help' for more information.\n");
}

// -v shows the map too, before this host's ranks start.
TEST(BindingJob, VerboseShowsTheMapBeforeTheRanksStart) {
  LauncherRun run({"-v", "-n", "2", "--hosts", "localhost:2", "true"});
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
  const size_t map = run.err().find("zavare_run: map: 2 ranks on 1 host, not bound\n"
                                    "zavare_run: map: host localhost: ranks 0-1 (2)\n");
  ASSERT_NE(map, std::string::npos) << run.describe();
  EXPECT_LT(map, run.err().find("this host's ranks started")) << run.describe();
}

// No -n and no host list: a rank per core this process may use, as the
// ranks count themselves.
TEST(BindingJob, WithoutNEveryCoreGetsARank) {
  const int n = machine_cpus();
  ASSERT_GE(n, 1);
  LauncherRun run({"sh", "-c", "echo \"rank $ZAVARE_RANK of $ZAVARE_NPROCS\""});
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
  // Cores, not hardware threads: as many as CPUs without SMT, fewer with it.
  const std::string first = line_starting(run.out(), "rank 0 of ");
  ASSERT_FALSE(first.empty()) << run.describe();
  const int np = std::stoi(first.substr(10));
  EXPECT_GE(np, 1);
  EXPECT_LE(np, n);
  EXPECT_EQ(static_cast<int>(lines_in(run.out()).size()), np) << run.describe();
  // taskset narrows them.
  RunSetup one_cpu;
  one_cpu.prefix = {"taskset", "-c", "0"};
  LauncherRun narrowed({"sh", "-c", "echo \"rank $ZAVARE_RANK of $ZAVARE_NPROCS\""}, one_cpu);
  ASSERT_TRUE(narrowed.finish(kJobMs)) << narrowed.describe();
  EXPECT_EQ(narrowed.out(), "rank 0 of 1\n") << narrowed.describe();
}

// A rank file binds each rank to its slots: cores by logical index, or a
// package's; the map shows them before the ranks start.
TEST(BindingJob, RankFileSlotsBindRanksAndTheMapShowsThem) {
  RunSetup synthetic;
  synthetic.extra_env = {"HWLOC_SYNTHETIC=package:2 [numa] core:4 pu:2"};
  JobDir dir;
  const std::string file = dir.file("ranks");
  ASSERT_TRUE(write_text(file, "# three ranks\n"
                               "rank 0=localhost slot=1:0\n"
                               "rank 2=localhost\n"
                               "rank 1 = localhost slot = 0-1,7\n"));
  LauncherRun run({"--rankfile", file, "--report-bindings", "--display-map", "true"}, synthetic);
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
  EXPECT_EQ(reported(run.err(), 3), (std::vector<std::string>{"8-9", "0-3,14-15", own_cpus()}))
      << run.describe();
  std::string map;
  for (const std::string& l : lines_in(run.err())) {
    if (l.rfind("zavare_run: map: ", 0) == 0) map += l + "\n";
  }
  EXPECT_EQ(map,
            "zavare_run: map: 3 ranks on 1 host, bound by the rank file's slots (cores)\n"
            "zavare_run: map: host localhost: ranks 0-2 (3)\n"
            "zavare_run: map:   rank 0: slot=1:0\n"
            "zavare_run: map:   rank 1: slot=0-1,7\n")
      << run.describe();
  // The map comes before any rank's binding is reported.
  EXPECT_LT(run.err().find("zavare_run: map: "), run.err().find("zavare_run: rank 0 on"));

  // Hardware threads with --use-hwthread-cpus.
  LauncherRun threads({"--rankfile", file, "--use-hwthread-cpus", "--report-bindings", "true"},
                      synthetic);
  ASSERT_TRUE(threads.finish(kJobMs)) << threads.describe();
  EXPECT_EQ(reported(threads.err(), 3), (std::vector<std::string>{"8", "0-1,7", own_cpus()}))
      << threads.describe();

  // A slot the host lacks ends the job, naming the rank.
  ASSERT_TRUE(write_text(file, "rank 0=localhost slot=0\nrank 1=localhost slot=1:4\n"));
  LauncherRun beyond({"--rankfile", file, "true"}, synthetic);
  ASSERT_TRUE(beyond.finish(kJobMs)) << beyond.describe();
  EXPECT_EQ(beyond.exit_code(), 1) << beyond.describe();
  char host[256] = "";
  gethostname(host, sizeof host);
  EXPECT_EQ(beyond.err(), "zavare_run: rank 1 (host " + std::string(host) +
                              ") cannot be bound: --rankfile slot=1:4: core 4, but its package "
                              "has 4\n")
      << beyond.describe();

  // A bad line is refused before anything starts, naming file and line.
  ASSERT_TRUE(write_text(file, "rank 0=localhost slot=0\nrank 1=+n0 slot=1\n"));
  LauncherRun relative({"--rankfile", file, "true"});
  ASSERT_TRUE(relative.finish(kJobMs)) << relative.describe();
  EXPECT_EQ(relative.exit_code(), 2) << relative.describe();
  EXPECT_EQ(relative.err(), "zavare_run: --rankfile '" + file +
                                "': line 2: relative host '+n0' (+n, +e) is not supported: name "
                                "the host\nTry 'zavare_run --help' for more information.\n")
      << relative.describe();
}

// On this machine's own CPUs, a rank file's slots are what the rank runs on.
TEST(BindingJob, RankFileSlotsAreTheRanksAffinity) {
  ASSERT_GE(machine_cpus(), 1);
  JobDir dir;
  const std::string file = dir.file("ranks");
  ASSERT_TRUE(write_text(file, "rank 0=localhost slot=0\nrank 1=localhost\n"));
  LauncherRun run({"--rankfile", file, "--report-bindings", "sh", "-c", kShowAffinity});
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
  const std::map<int, std::string> got = affinity_of(run.out());
  ASSERT_EQ(got.size(), 2u) << run.describe();
  const std::vector<std::string> said = reported(run.err(), 2);
  EXPECT_EQ(got.at(0), said[0]);
  EXPECT_EQ(got.at(1), said[1]);
  // Core 0 is a core's CPUs, fewer than the unbound rank's.
  EXPECT_LT(cpus_in(got.at(0)).size(), cpus_in(got.at(1)).size() + (machine_cpus() == 1 ? 1 : 0));
  EXPECT_NE(run.err().find(": cpus " + got.at(1) + " (not bound)\n"), std::string::npos)
      << run.describe();
}

}  // namespace
}  // namespace zt
