#include "launcher_choice.hpp"

namespace zr {

const char* launcher_name(Launcher launcher) {
  switch (launcher) {
    case Launcher::kAuto: return "auto";
    case Launcher::kLocal: return "local";
    case Launcher::kRsh: return "rsh";
    case Launcher::kSlurm: return "slurm";
  }
  return "?";
}

bool parse_launcher(const std::string& name, Launcher* out) {
  for (Launcher l : {Launcher::kAuto, Launcher::kLocal, Launcher::kRsh, Launcher::kSlurm}) {
    if (name == launcher_name(l)) {
      *out = l;
      return true;
    }
  }
  return false;
}

std::string choose_launcher(Launcher requested, const LauncherFacts& facts,
                            Launcher* chosen) {
  switch (requested) {
    case Launcher::kSlurm:
      if (facts.external_ranks) return "--external-ranks cannot be used with --launcher slurm";
      if (facts.host_list_given) {
        return "--launcher slurm takes the hosts from the allocation; "
               "it cannot be used with --hosts or --hostfile";
      }
      if (!facts.in_allocation) {
        return "--launcher slurm: not inside a Slurm allocation "
               "(SLURM_JOB_ID or SLURM_JOB_NODELIST is not set)";
      }
      break;
    case Launcher::kAuto:
      // Ranks a user starts by hand are on this host by definition; a host
      // list is the user overriding the allocation, as with mpirun.
      if (facts.external_ranks || (!facts.host_list_given && !facts.in_allocation)) {
        *chosen = Launcher::kLocal;
        return "";
      }
      *chosen = facts.host_list_given ? Launcher::kAuto : Launcher::kSlurm;
      return "";
    case Launcher::kLocal:
    case Launcher::kRsh:
      break;
  }
  *chosen = requested;
  return "";
}

std::string settle_launcher(Launcher chosen, bool remote_hosts, Launcher* settled) {
  if (chosen == Launcher::kLocal && remote_hosts) {
    return "--launcher local: the host list names other hosts than this one";
  }
  *settled = chosen == Launcher::kAuto ? (remote_hosts ? Launcher::kRsh : Launcher::kLocal)
                                       : chosen;
  return "";
}

}  // namespace zr
