#include "fabric.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "job_dir.hpp"
#include "leftover_files.hpp"
#include "netns_hosts.hpp"
#include "slurm_cluster.hpp"
#include "sshd_hosts.hpp"
#include "subprocess.hpp"
#include "text_file.hpp"

namespace zt {

pid_t Fabric::agent_on(int k) const {
  for (const ProcStat& p : processes(k)) {
    if (p.comm == "zavare_agent") return p.pid;
  }
  return 0;
}

::testing::AssertionResult Fabric::all_empty_after(int timeout_ms) const {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string left_on;
  for (int k = 0; k < hosts(); ++k) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const std::vector<ProcStat> left = wait_none_left([&] { return processes(k); }, std::max<int>(0, ms));
    if (!left.empty()) left_on += "left on " + host(k) + ": " + describe(left) + "\n";
  }
  std::vector<std::string> files = leftover_files(made_);
  while (!files.empty() && Clock::now() < deadline) {
    usleep(20 * 1000);
    files = leftover_files(made_);
  }
  for (const std::string& f : files) left_on += "file left: " + f + "\n";
  if (left_on.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << left_on;
}

namespace {

int fabrics_made = 0;

// A job started through --rsh and --hosts: the hosts take their ranks in
// blocks of per_host, in order.
class RshJob : public FabricJob {
 public:
  RshJob(const std::vector<std::string>& args, int per_host) : run_(args), per_host_(per_host) {}
  LauncherRun& run() override { return run_; }
  int host_of(int rank) const override { return rank / per_host_; }

 private:
  LauncherRun run_;
  int per_host_;
};

// What the fabrics that take --rsh share: the slots of each host, a
// directory for the remote shell's log, and the job's command line.
class RshFabric : public Fabric {
 public:
  RshFabric(int hosts, int per_host) : hosts_(hosts), per_host_(per_host), dir_(make_temp_dir("zavare-fabric")) {}
  ~RshFabric() override {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  int hosts() const override { return hosts_; }
  int np(int per_host) const override { return hosts_ * (per_host > 0 ? per_host : per_host_); }
  std::string launcher() const override { return "rsh"; }

  std::unique_ptr<FabricJob> start(const std::vector<std::string>& args, int per_host) override {
    if (per_host == 0) per_host = per_host_;
    std::string list;
    for (int k = 0; k < hosts_; ++k) list += (k ? "," : "") + host(k) + ":" + std::to_string(per_host);
    std::vector<std::string> all = {"-n", std::to_string(np(per_host)), "--hosts", list};
    const std::vector<std::string> how = reach(log());
    all.insert(all.end(), how.begin(), how.end());
    all.insert(all.end(), args.begin(), args.end());
    return std::make_unique<RshJob>(all, per_host);
  }

  ::testing::AssertionResult reached_each_host_once(FabricJob&) const override {
    std::vector<std::string> want;
    for (int k = 0; k < hosts_; ++k) want.push_back(host(k));
    std::sort(want.begin(), want.end());
    const std::vector<std::string> got = sorted_lines(read_text(log()));
    if (got == want) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "remote shells started for: " << ::testing::PrintToString(got)
                                         << ", not once for each of " << ::testing::PrintToString(want);
  }

 protected:
  // The options that reach the hosts, the remote shell logging to `log`
  // where it can.
  virtual std::vector<std::string> reach(const std::string& log) const = 0;
  std::string log() const { return dir_ + "/rsh.log"; }

  // The remote shells (rsh_path) the launcher has running now.
  ::testing::AssertionResult remote_shells(FabricJob& job, const std::string& rsh_path) const {
    const int n = count_remote_shells(job.launcher_pid(), rsh_path);
    if (n == hosts_) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << n << " remote shells for " << hosts_ << " hosts";
  }

  int hosts_;
  int per_host_;
  std::string dir_;
};

class LoopbackFabric : public RshFabric {
 public:
  LoopbackFabric(int hosts, int per_host)
      : RshFabric(hosts, per_host), mark_("zt" + std::to_string(getpid()) + "-" + std::to_string(fabrics_made++)) {}
  // Whatever of its jobs is left carries its mark: a test that left it has
  // failed already.
  ~LoopbackFabric() override {
    for (int k = 0; k < hosts_; ++k) {
      for (const ProcStat& p : processes(k)) kill(p.pid, SIGKILL);
    }
  }

  bool ok() const override { return !dir_.empty(); }
  std::string host(int k) const override { return "fakehost" + std::to_string(k + 1); }
  // Every stand-in host is this machine, reached over loopback.
  std::string subnet() const override { return "127.0.0.0/8"; }

  std::vector<ProcStat> processes(int k) const override {
    return processes_with_environment("FAKE_RSH_MARK=" + mark_ + "@" + host(k));
  }

  ::testing::AssertionResult one_connection_per_host(FabricJob& job) const override {
    return remote_shells(job, fake_rsh_path());
  }

 protected:
  std::vector<std::string> reach(const std::string& log) const override {
    return {"--rsh", fake_rsh("--mark " + mark_ + " --log " + log)};
  }

 private:
  std::string mark_;
};

class NetnsFabric : public RshFabric {
 public:
  NetnsFabric(int hosts, int per_host) : RshFabric(hosts, per_host), net_(hosts) {}

  bool ok() const override { return !dir_.empty() && net_.ok(); }
  std::string host(int k) const override { return net_.address(k); }
  std::string subnet() const override { return net_.subnet(); }
  std::vector<ProcStat> processes(int k) const override { return net_.processes(k); }

  ::testing::AssertionResult one_connection_per_host(FabricJob& job) const override {
    return remote_shells(job, fake_rsh_path());
  }

 protected:
  std::vector<std::string> reach(const std::string& log) const override {
    return {"--bind", net_.launcher_address(), "--rsh", net_.rsh("--log " + log)};
  }

  NetnsHosts net_;
};

class SshdFabric : public NetnsFabric {
 public:
  SshdFabric(int hosts, int per_host) : NetnsFabric(hosts, per_host), sshd_(net_) {}

  bool ok() const override { return NetnsFabric::ok() && sshd_.ok(); }
  // Root's shell start-up files here may take seconds on a busy machine.
  int login_s() const override { return 10; }
  std::vector<ProcStat> processes(int k) const override { return net_.processes(k, {sshd_.sshd_pid(k)}); }

  ::testing::AssertionResult one_connection_per_host(FabricJob& job) const override {
    ::testing::AssertionResult shells = remote_shells(job, SshdHosts::ssh_path());
    if (!shells) return shells;
    for (int k = 0; k < hosts_; ++k) {
      if (sshd_.sessions(k) != 1) {
        return ::testing::AssertionFailure() << "sshd on " << host(k) << " serves " << sshd_.sessions(k)
                                             << " sessions";
      }
    }
    return ::testing::AssertionSuccess();
  }

  // Each daemon logs every login it lets in.
  ::testing::AssertionResult reached_each_host_once(FabricJob&) const override {
    for (int k = 0; k < hosts_; ++k) {
      const int logins = count_lines_with(sshd_.log(k), "Accepted publickey for root");
      if (logins != 1) {
        return ::testing::AssertionFailure() << logins << " logins on " << host(k) << ":\n" << sshd_.log(k);
      }
    }
    return ::testing::AssertionSuccess();
  }

 protected:
  std::vector<std::string> reach(const std::string&) const override {
    return {"--bind", net_.launcher_address(), "--rsh", sshd_.rsh()};
  }

 private:
  SshdHosts sshd_;
};

// A job in an allocation: Slurm decides how many ranks each node takes,
// and zavare_run places them in blocks, node by node.
class SlurmJob : public FabricJob {
 public:
  SlurmJob(const SlurmCluster& c, const std::vector<std::string>& args, int per_node)
      : allocation_(c, args, "", {}, per_node) {}
  LauncherRun& run() override { return allocation_.run(); }
  pid_t launcher_pid() override { return allocation_.launcher_pid(); }
  const std::string& name() const { return allocation_.name(); }

  int host_of(int rank) const override {
    const std::vector<int32_t> per_node = allocation_.tasks_per_node();
    for (size_t k = 0; k < per_node.size(); ++k) {
      if (rank < per_node[k]) return static_cast<int>(k);
      rank -= per_node[k];
    }
    ADD_FAILURE() << "no node for the rank in the allocation's shape";
    return -1;
  }

 private:
  SlurmAllocation allocation_;
};

class SlurmFabric : public Fabric {
 public:
  SlurmFabric() : found_(find_slurm_cluster(&cluster_)) {
    if (!found_) ADD_FAILURE() << found_.message();
  }

  bool ok() const override { return found_; }
  int hosts() const override { return SlurmCluster::kNodes; }
  int np(int per_host) const override {
    return per_host > 0 ? per_host * SlurmCluster::kNodes : SlurmAllocation::kTasks;
  }
  std::string host(int k) const override { return slurm_node(k); }
  std::string launcher() const override { return "slurm"; }
  std::string subnet() const override { return slurm_subnet(cluster_); }

  // -n comes from the allocation.
  std::unique_ptr<FabricJob> start(const std::vector<std::string>& args, int per_host) override {
    return std::make_unique<SlurmJob>(cluster_, args, per_host);
  }

  std::vector<ProcStat> processes(int k) const override { return left_on_node(cluster_, host(k)); }

  // The agents are one job step across the nodes, one task each.
  ::testing::AssertionResult one_connection_per_host(FabricJob& job) const override {
    const std::string steps = slurm_client(cluster_, {"squeue", "--steps", "--noheader",
                                                      "--name=" + static_cast<SlurmJob&>(job).name(), "-o",
                                                      "%j %N %A"});
    if (count_lines_equal(steps, "zavare_agent n[1-3] 3") == 1) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the job's steps:\n" << steps;
  }

  // Nothing on the nodes records a step once it has ended.
  ::testing::AssertionResult reached_each_host_once(FabricJob&) const override {
    return ::testing::AssertionSuccess();
  }

 private:
  SlurmCluster cluster_;
  ::testing::AssertionResult found_;
};

std::string spread(int hosts, int per_host) { return std::to_string(hosts) + "x" + std::to_string(per_host); }

}  // namespace

FabricKind loopback_fabric(int hosts, int per_host) {
  return {"Loopback" + spread(hosts, per_host),
          [=] { return std::unique_ptr<Fabric>(new LoopbackFabric(hosts, per_host)); }};
}

FabricKind netns_fabric(int hosts, int per_host) {
  return {"Netns" + spread(hosts, per_host), [=] { return std::unique_ptr<Fabric>(new NetnsFabric(hosts, per_host)); }};
}

FabricKind sshd_fabric(int hosts, int per_host) {
  return {"Sshd" + spread(hosts, per_host), [=] { return std::unique_ptr<Fabric>(new SshdFabric(hosts, per_host)); }};
}

FabricKind slurm_fabric() {
  return {"Slurm3Nodes", [] { return std::unique_ptr<Fabric>(new SlurmFabric()); }};
}

}  // namespace zt
