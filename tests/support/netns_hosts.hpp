// Hosts made of network namespaces for multi-host tests: a bridge of the
// test's own with an address in this namespace (where the launcher runs),
// and one namespace per host with its own address on the bridge, lo up and
// no route out. On each host a fake_rsh server plays the host's sshd, so
// the stand-in remote shell runs command lines there, as no descendant of
// the launcher.
//
// Names carry the test's pid, so parallel runs never collide; each run
// takes a /24 of 10.78.0.0/16 that nothing on the machine uses, under a
// lock. A watcher process removes everything when the fixture ends, even
// when the test process is killed; remains of runs that are gone are
// removed on the way in.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proc_stat.hpp"
#include "subprocess.hpp"

namespace zt {

// The stand-in remote shell, and an --rsh value that runs it with options.
std::string fake_rsh_path();
std::string fake_rsh(const std::string& options = "");

// Remote-shell processes the launcher has running now: its children that
// run the program at rsh_path.
int count_remote_shells(pid_t launcher, const std::string& rsh_path = fake_rsh_path());

class NetnsHosts {
 public:
  // Needs root and ip(8); when the hosts cannot be made the current test
  // fails with the reason, and ok() is false.
  explicit NetnsHosts(int count);
  ~NetnsHosts();
  NetnsHosts(const NetnsHosts&) = delete;
  NetnsHosts& operator=(const NetnsHosts&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  int size() const { return count_; }

  // Host k's address, e.g. "10.78.3.11", and this namespace's address on
  // the bridge (for --bind), e.g. "10.78.3.1".
  std::string address(int k) const;
  std::string launcher_address() const;
  // The bridge's network, e.g. "10.78.3.0/24".
  std::string subnet() const;
  // "ADDR0:slots,ADDR1:slots,..." for --hosts.
  std::string hosts(int slots) const;
  // The namespace of host k, as ip-netns(8) names it.
  std::string ns(int k) const;
  // The host-side end of host k's link on the bridge.
  std::string link(int k) const;

  // An --rsh value: fake_rsh going through the right host's server, plus
  // further fake_rsh options.
  std::string rsh(const std::string& options = "") const;
  // Prefix for an argv that runs a program inside host k.
  std::vector<std::string> enter(int k) const;
  // As enter, for a host's long-lived daemon: in a UTS namespace of its
  // own too, named ns(k), so that what names itself after its host (shared
  // memory segments under the one /dev/shm, for one) differs per host as
  // on separate machines.
  std::vector<std::string> enter_host(int k) const;

  // Processes inside host k now, but its fake_rsh server and those in
  // `except` (a daemon the test keeps there); and, after waiting up to
  // timeout_ms for them to go, those still there.
  std::vector<ProcStat> processes(int k, const std::vector<pid_t>& except = {}) const;
  std::vector<ProcStat> left_after(int k, int timeout_ms, const std::vector<pid_t>& except = {}) const;
  // Success when every host is left empty as left_after says (each given
  // up to timeout_ms); else the processes still there, host by host.
  ::testing::AssertionResult all_empty_after(int timeout_ms, const std::vector<pid_t>& except = {}) const;

  // Cuts host k off the bridge (no connection is closed). False, with the
  // current test failed, when ip(8) refuses.
  bool cut(int k) const;

 private:
  bool take_subnet();
  bool start_watcher();
  bool start_servers();
  std::string server_socket(int k) const;

  int count_ = 0;
  std::string prefix_;  // zvn<pid>-<n>
  std::string net_;     // 10.78.<x>
  std::string error_;
  int lock_fd_ = -1;
  int watch_fd_ = -1;  // the watcher's input: closing it tears everything down
  int done_fd_ = -1;   // the watcher's output: end of file once it is done
  std::string socket_dir_;
  std::vector<std::unique_ptr<Subprocess>> servers_;
};

}  // namespace zt
