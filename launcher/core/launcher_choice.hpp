// Which way the ranks of other hosts are started: --launcher.
#pragma once

#include <string>

namespace zr {

enum class Launcher { kAuto, kLocal, kRsh, kSlurm };

const char* launcher_name(Launcher launcher);  // "auto", "local", "rsh", "slurm"
bool parse_launcher(const std::string& name, Launcher* out);

struct LauncherFacts {
  bool in_allocation = false;    // SLURM_JOB_ID and a node list are set
  bool host_list_given = false;  // --hosts or --hostfile
  bool external_ranks = false;   // --external-ranks
};

// What the command line and the environment decide. kAuto is left only when
// a host list decides: call settle_launcher once the hosts are known.
// Returns an error text, or "" with *chosen set.
std::string choose_launcher(Launcher requested, const LauncherFacts& facts,
                            Launcher* chosen);

// The last step, once it is known whether any host of the list is another
// host than this one: kAuto becomes kRsh or kLocal. Returns an error text,
// or "" with *settled set.
std::string settle_launcher(Launcher chosen, bool remote_hosts, Launcher* settled);

}  // namespace zr
