#include "slurm_cluster.hpp"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "subprocess.hpp"
#include "text_file.hpp"

namespace zt {

namespace {

int allocations_made = 0;

pid_t pid_in(const std::string& path) { return atoi(read_text(path).c_str()); }

}  // namespace

::testing::AssertionResult find_slurm_cluster(SlurmCluster* c) {
  const char* exec = getenv("SLT_EXEC");
  const char* dir = getenv("SLT_DIR");
  const char* mode = getenv("SLT_MODE");
  if (exec == nullptr || dir == nullptr || mode == nullptr) {
    return ::testing::AssertionFailure()
           << "no Slurm test cluster (SLT_EXEC, SLT_DIR, SLT_MODE unset): run the slurm tests "
              "through scripts/test-all.sh, or eval \"$(scripts/slurm/up.sh 3 --netns)\" first";
  }
  if (std::string(mode) != "netns") {
    return ::testing::AssertionFailure()
           << "the Slurm test cluster runs in " << mode << " mode; these tests need --netns";
  }
  c->exec = exec;
  c->dir = dir;
  return ::testing::AssertionSuccess();
}

std::string slurm_node(int k) { return "n" + std::to_string(k + 1); }

unsigned long long node_namespace(const SlurmCluster& c, const std::string& node) {
  const pid_t holder = pid_in(c.dir + "/run/holder-" + node + ".pid");
  return holder > 0 ? net_namespace_of(holder) : 0;
}

std::string slurm_subnet(const SlurmCluster& c) {
  // up.sh writes "<net>.1 head" for the submit host's address.
  for (const std::string& line : lines_in(read_text(c.dir + "/etc/hosts"))) {
    const size_t dot = line.find(".1 head");
    if (dot != std::string::npos && dot + 7 == line.size()) return line.substr(0, dot) + ".0/24";
  }
  return "";
}

std::string slurm_client(const SlurmCluster& c, const std::vector<std::string>& argv) {
  SpawnSpec spec;
  spec.argv = {c.exec};
  spec.argv.insert(spec.argv.end(), argv.begin(), argv.end());
  Subprocess p(spec);
  EXPECT_TRUE(p.finish(30000)) << p.describe();
  return p.out();
}

std::vector<ProcStat> left_on_node(const SlurmCluster& c, const std::string& node) {
  std::vector<ProcStat> left;
  const pid_t holder = pid_in(c.dir + "/run/holder-" + node + ".pid");
  const pid_t slurmd = pid_in(c.dir + "/run/slurmd-" + node + ".pid");
  for (const ProcStat& p : processes_in_net_namespace(node_namespace(c, node))) {
    if (p.pid != holder && p.pid != slurmd) left.push_back(p);
  }
  return left;
}

::testing::AssertionResult nodes_empty_within(const SlurmCluster& c, int timeout_ms) {
  const auto all = [&] {
    std::vector<ProcStat> left;
    for (int k = 0; k < SlurmCluster::kNodes; ++k) {
      for (const ProcStat& p : left_on_node(c, slurm_node(k))) left.push_back(p);
    }
    return left;
  };
  const std::vector<ProcStat> left = wait_none_left(all, timeout_ms, 100);
  if (left.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "left on the nodes: " << describe(left);
}

std::vector<int32_t> tasks_per_node(const std::string& text) {
  std::vector<int32_t> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(at, end - at);
    char* rest = nullptr;
    const long tasks = strtol(item.c_str(), &rest, 10);
    long times = 1;
    if (rest == item.c_str() || tasks <= 0) return {};
    if (*rest == '(' && sscanf(rest, "(x%ld)", &times) != 1) return {};
    for (long i = 0; i < times; ++i) out.push_back(static_cast<int32_t>(tasks));
    at = end + 1;
  }
  return out;
}

SlurmAllocation::SlurmAllocation(const SlurmCluster& c, const std::vector<std::string>& args,
                                 const std::string& cwd, const std::vector<std::string>& salloc_args, int per_node)
    : cluster_(c),
      name_("zavare-test-" + std::to_string(getpid()) + "-" + std::to_string(allocations_made++)) {
  const int tasks = per_node > 0 ? per_node * SlurmCluster::kNodes : kTasks;
  RunSetup setup;
  setup.cwd = cwd;
  setup.prefix = {c.exec, "salloc", "-N" + std::to_string(SlurmCluster::kNodes), "-n" + std::to_string(tasks),
                  "--immediate=30", "--job-name=" + name_};
  if (per_node > 0) setup.prefix.push_back("--ntasks-per-node=" + std::to_string(per_node));
  setup.prefix.insert(setup.prefix.end(), salloc_args.begin(), salloc_args.end());
  // The shell reports the allocation's shape first, then is zavare_run.
  for (const char* word : {"sh", "-c", "echo \"tasks per node: $SLURM_TASKS_PER_NODE\" >&2; exec \"$@\"", "sh"}) {
    setup.prefix.push_back(word);
  }
  run_ = std::make_unique<LauncherRun>(args, setup);
}

SlurmAllocation::~SlurmAllocation() {
  if (run_->running()) run_->kill_and_reap();
  slurm_client(cluster_, {"scancel", "--name=" + name_});
}

std::vector<int32_t> SlurmAllocation::tasks_per_node() const {
  const std::string key = "tasks per node: ";
  const std::string& err = run_->err();
  const size_t at = err.find(key);
  if (at == std::string::npos) return {};
  const size_t end = err.find('\n', at);
  if (end == std::string::npos) return {};
  return zt::tasks_per_node(err.substr(at + key.size(), end - at - key.size()));
}

pid_t SlurmAllocation::launcher_pid() const {
  const std::vector<pid_t> found = descendants_running(run_->pid(), bin("launcher/zavare_run"));
  return found.empty() ? 0 : found.front();
}

}  // namespace zt
