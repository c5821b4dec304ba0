#include "sshd_hosts.hpp"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "job_dir.hpp"
#include "proc_stat.hpp"
#include "text_file.hpp"

namespace zt {

namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr int kStartMs = 20000;

// Runs a set-up command to its end; "" on success, else what went wrong.
std::string run_step(const std::vector<std::string>& argv) {
  SpawnSpec spec;
  spec.argv = argv;
  Subprocess p(spec);
  if (!p.wait_exit(kStartMs)) return argv[0] + " did not finish";
  if (p.exit_code() == 0) return {};
  return argv[0] + ": " + p.status_text() + ": " + p.err() + p.out();
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

SshdHosts::SshdHosts(const NetnsHosts& hosts) {
  if (!hosts.ok()) {
    error_ = "no namespace hosts to serve";
  } else if (access(kSshd, X_OK) != 0) {
    error_ = std::string(kSshd) + " missing (scripts/install-deps.sh installs openssh-server)";
  } else if (prepare(hosts)) {
    for (int k = 0; k < hosts.size() && start(hosts, k); ++k) {
    }
  }
  if (!error_.empty()) ADD_FAILURE() << "no sshd hosts: " << error_;
}

SshdHosts::~SshdHosts() {
  // Each daemon by its pid; the connections it serves are in its
  // namespace, which the namespace hosts empty.
  for (auto& d : daemons_) {
    d->signal(SIGTERM);
    if (!d->wait_exit(5000)) d->kill_and_reap();
  }
  daemons_.clear();
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

bool SshdHosts::prepare(const NetnsHosts& hosts) {
  // The daemon's privilege separation directory.
  if (mkdir("/run/sshd", 0755) != 0 && errno != EEXIST) {
    error_ = std::string("mkdir /run/sshd: ") + strerror(errno);
    return false;
  }
  dir_ = make_temp_dir("zavare-sshd");
  if (dir_.empty()) {
    error_ = "no temporary directory";
    return false;
  }
  for (const char* key : {"host_key", "user_key"}) {
    error_ = run_step({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "zavare-test", "-f", dir_ + "/" + key});
    if (!error_.empty()) return false;
  }
  const struct passwd* user = getpwuid(getuid());
  if (user == nullptr || user->pw_dir == nullptr || user->pw_dir[0] != '/') {
    error_ = "no home directory for uid " + std::to_string(getuid());
    return false;
  }
  home_ = user->pw_dir;
  if (mkdir((dir_ + "/home").c_str(), 0700) != 0) {
    error_ = "mkdir " + dir_ + "/home: " + strerror(errno);
    return false;
  }
  const std::string host_pub = first_line(read_text(dir_ + "/host_key.pub"));
  const std::string user_pub = first_line(read_text(dir_ + "/user_key.pub"));
  std::string known;
  for (int k = 0; k < hosts.size(); ++k) known += hosts.address(k) + " " + host_pub + "\n";
  const std::string client =
      "Host *\n"
      "  User root\n"
      "  Port 22\n"
      "  IdentityFile " + dir_ + "/user_key\n"
      "  IdentitiesOnly yes\n"
      "  IdentityAgent none\n"
      "  UserKnownHostsFile " + dir_ + "/known_hosts\n"
      "  GlobalKnownHostsFile /dev/null\n"
      "  StrictHostKeyChecking yes\n"
      "  BatchMode yes\n"
      "  ControlMaster no\n"
      "  ControlPath none\n"
      "  ForwardAgent no\n"
      "  ForwardX11 no\n"
      "  ConnectTimeout 10\n"
      "  LogLevel ERROR\n";
  if (!write_text(dir_ + "/authorized_keys", user_pub + "\n", 0600) ||
      !write_text(dir_ + "/known_hosts", known, 0600) || !write_text(dir_ + "/ssh_config", client, 0600)) {
    error_ = "cannot write into " + dir_;
    return false;
  }
  return true;
}

bool SshdHosts::start(const NetnsHosts& hosts, int k) {
  const std::string n = std::to_string(k);
  const std::string config = dir_ + "/sshd_config." + n;
  const std::string log = dir_ + "/sshd." + n + ".log";
  // MaxStartups is left at its default: the tests meet the daemon as
  // users do.
  const std::string text =
      "ListenAddress " + hosts.address(k) + ":22\n"
      "HostKey " + dir_ + "/host_key\n"
      "PidFile " + dir_ + "/sshd." + n + ".pid\n"
      "AuthorizedKeysFile " + dir_ + "/authorized_keys\n"
      "PermitRootLogin prohibit-password\n"
      "PubkeyAuthentication yes\n"
      "PasswordAuthentication no\n"
      "KbdInteractiveAuthentication no\n"
      "UsePAM no\n"
      "StrictModes no\n"
      "PrintMotd no\n"
      "PrintLastLog no\n"
      "X11Forwarding no\n"
      "AllowTcpForwarding no\n"
      "AllowAgentForwarding no\n"
      "PermitUserEnvironment no\n"
      "UseDNS no\n"
      "LogLevel INFO\n";
  if (!write_text(config, text, 0600)) {
    error_ = "cannot write " + config;
    return false;
  }
  error_ = run_step({kSshd, "-t", "-f", config});
  if (!error_.empty()) return false;

  // The daemon sees an empty home of its own in place of the user's: the
  // machine's dotfiles are not the test's, and one that runs programs at
  // login (a version manager's rehash that waits on a lock a killed
  // session left behind) held every session past the job's start-up limit.
  SpawnSpec spec;
  spec.argv = hosts.enter_host(k);
  for (const std::string& w :
       {std::string("unshare"), std::string("--mount"), std::string("--propagation"), std::string("private"),
        std::string("--"), std::string("sh"), std::string("-c"),
        std::string("mount --bind \"$0\" \"$1\" && shift && exec \"$@\""), dir_ + "/home", home_,
        std::string(kSshd), std::string("-D"), std::string("-f"), config, std::string("-E"), log}) {
    spec.argv.push_back(w);
  }
  spec.dies_with_test = true;
  daemons_.push_back(std::make_unique<Subprocess>(spec));
  Subprocess& d = *daemons_.back();
  // Listening once it says so; a daemon that ends first says why.
  const bool up = d.wait_until(
      [&] { return read_text(log).find("Server listening on") != std::string::npos; }, kStartMs);
  if (!up) {
    error_ = "sshd on " + hosts.address(k) + " did not start (" + d.status_text() + "): " + read_text(log) + d.err();
    return false;
  }
  return true;
}

std::string SshdHosts::rsh() const { return ssh_path() + " -F " + dir_ + "/ssh_config"; }

pid_t SshdHosts::sshd_pid(int k) const {
  return k >= 0 && k < static_cast<int>(daemons_.size()) ? daemons_[static_cast<size_t>(k)]->pid() : -1;
}

int SshdHosts::sessions(int k) const {
  int n = 0;
  for (const ProcStat& c : children_of(sshd_pid(k))) n += c.state != 'Z' ? 1 : 0;
  return n;
}

std::string SshdHosts::log(int k) const { return read_text(dir_ + "/sshd." + std::to_string(k) + ".log"); }

}  // namespace zt
