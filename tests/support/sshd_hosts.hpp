// A real sshd on every host of a NetnsHosts, for jobs started through ssh:
// host and user keys generated into a temporary directory, a private
// configuration (root may log in by key, the stock MaxStartups), port 22 on
// each host's own address, and an ssh command line for --rsh that trusts
// exactly those hosts. The machine's own sshd and ssh settings are never
// used or touched.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "netns_hosts.hpp"
#include "subprocess.hpp"

namespace zt {

class SshdHosts {
 public:
  // When the daemons cannot be started the current test fails with the
  // reason, and ok() is false.
  explicit SshdHosts(const NetnsHosts& hosts);
  // Stops every sshd by pid and removes the directory.
  ~SshdHosts();
  SshdHosts(const SshdHosts&) = delete;
  SshdHosts& operator=(const SshdHosts&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // "ssh -F DIR/ssh_config": root, the generated key, known hosts only.
  std::string rsh() const;
  // The ssh client's program, to count the launcher's remote shells.
  static std::string ssh_path() { return "/usr/bin/ssh"; }

  pid_t sshd_pid(int k) const;
  // Connections sshd k serves now (one child each).
  int sessions(int k) const;
  // What sshd k has logged.
  std::string log(int k) const;
  const std::string& dir() const { return dir_; }

 private:
  bool prepare(const NetnsHosts& hosts);
  bool start(const NetnsHosts& hosts, int k);

  std::string dir_;
  // The user's home, hidden from the daemons behind dir_/home.
  std::string home_;
  std::string error_;
  std::vector<std::unique_ptr<Subprocess>> daemons_;
};

}  // namespace zt
