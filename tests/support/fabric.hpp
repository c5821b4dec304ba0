// The hosts a job's ranks run on, however zavare_run reaches them: agents
// the stand-in remote shell starts on this machine, namespace hosts reached
// through the stand-in or a real sshd, or the nodes of the Slurm test
// cluster. A scenario written against a Fabric runs unchanged on each: the
// fabric starts the job across its hosts, names the hosts as zavare_run
// does, tells where each rank went, and lists what runs on every host. A
// fabric is made for one test; its jobs run one after another, and
// reached_each_host_once counts the remote shells of all of them.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher_run.hpp"
#include "proc_stat.hpp"

namespace zt {

// One zavare_run job across a fabric's hosts.
class FabricJob {
 public:
  virtual ~FabricJob() = default;
  virtual LauncherRun& run() = 0;
  // zavare_run itself (a job under salloc runs it further down).
  virtual pid_t launcher_pid() { return run().pid(); }
  // The host (0 ..) rank r runs on; known once the job has started.
  virtual int host_of(int rank) const = 0;
};

class Fabric {
 public:
  virtual ~Fabric() = default;

  // A fabric that cannot be set up fails the current test and says why.
  virtual bool ok() const = 0;
  virtual int hosts() const = 0;
  // Ranks of a job started with per_host (see start).
  virtual int np(int per_host = 0) const = 0;
  // Host k as zavare_run names it in its messages and its report.
  virtual std::string host(int k) const = 0;
  // The launcher the report names: "rsh" or "slurm".
  virtual std::string launcher() const = 0;
  // The network the hosts reach each other on (CIDR, e.g. "10.78.3.0/24"),
  // for transports between ranks that must keep to it.
  virtual std::string subnet() const = 0;

  // Starts zavare_run with these arguments, the program last, across every
  // host: per_host ranks on each, or with 0 every slot the fabric has.
  virtual std::unique_ptr<FabricJob> start(const std::vector<std::string>& args, int per_host = 0) = 0;
  // Seconds the hosts may take to start an agent beyond an instant: a real
  // login runs the user's shell start-up files first.
  virtual int login_s() const { return 0; }

  // Processes of jobs on host k now; the fabric's own daemons left out.
  virtual std::vector<ProcStat> processes(int k) const = 0;
  // The agent serving host k now; 0 when there is none.
  pid_t agent_on(int k) const;
  // Success when no host has a process left within timeout_ms, and no
  // file of a job is left in this machine's shared places (leftover_files:
  // every host of a fabric is this machine); else what is left where.
  ::testing::AssertionResult all_empty_after(int timeout_ms) const;

  // While the job runs: one connection reaches each host, however many
  // ranks it serves.
  virtual ::testing::AssertionResult one_connection_per_host(FabricJob& job) const = 0;
  // Once the job has ended: each host was reached once, as the remote
  // shell or the remote side recorded it.
  virtual ::testing::AssertionResult reached_each_host_once(FabricJob& job) const = 0;

 private:
  // When the fabric was made: what is older is none of its jobs'.
  const time_t made_ = time(nullptr) - 1;
};

// A fabric as a test parameter: its name in test names, and how to make
// one for each test.
struct FabricKind {
  std::string name;
  std::function<std::unique_ptr<Fabric>()> make;
};

inline void PrintTo(const FabricKind& kind, std::ostream* os) { *os << kind.name; }

// Agents on this machine behind the stand-in remote shell, for host names
// that are not this host's.
FabricKind loopback_fabric(int hosts, int per_host);
// Namespace hosts, each agent started through the stand-in remote shell by
// the host's own server, as no descendant of the launcher.
FabricKind netns_fabric(int hosts, int per_host);
// Namespace hosts with a real sshd each, the job started through ssh.
FabricKind sshd_fabric(int hosts, int per_host);
// The Slurm test cluster: an allocation of its three nodes and six tasks.
FabricKind slurm_fabric();

}  // namespace zt
