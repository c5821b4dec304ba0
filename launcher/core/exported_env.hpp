// What of the launcher's environment travels to the ranks of other hosts.
// By default all of it, as a batch system's or mpiexec's ranks get it,
// less what describes the launcher's own host, login session or enclosing
// job: a rank on another host must see that host's values, or none.
#pragma once

#include <string>
#include <vector>

#include "options.hpp"

namespace zr {

// True for a NAME=VALUE (or NAME) that is never sent to other hosts:
// HOSTNAME, HOST, PWD, OLDPWD, SHLVL, _, SSH_*, DISPLAY, XAUTHORITY,
// XDG_SESSION_*, XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS, TMUX*,
// ZAVARE_*, and an enclosing job's PMI_*, PMIX_*, SLURM_PMI*, OMPI_* and
// PRTE_*.
bool stays_on_this_host(const std::string& assignment);

// The NAME=VALUE entries of `envp` that ranks on other hosts get for this
// choice, never the job's own variables (is_job_variable): all but those that stay here (kAll), none (kNone), or those
// named in `names` (kList; a named variable is sent even if it would stay,
// and an unset one is not sent). Then `passed` (-x, already NAME=VALUE)
// replaces or adds, in order. `carried` (Slurm: srun has passed the whole
// environment already) leaves out what kAll would send.
std::vector<std::string> exported_environment(char** envp, EnvExport choice,
                                              const std::vector<std::string>& names,
                                              const std::vector<std::string>& passed,
                                              bool carried);

}  // namespace zr
