#include "exported_env.hpp"

#include <string.h>

#include <algorithm>

#include "rank_env.hpp"

namespace zr {

namespace {

// Whole names.
const char* const kHostNames[] = {"HOSTNAME",   "HOST",       "PWD",
                                  "OLDPWD",     "SHLVL",      "_",
                                  "DISPLAY",    "XAUTHORITY", "XDG_RUNTIME_DIR",
                                  "DBUS_SESSION_BUS_ADDRESS"};
// Name prefixes.
const char* const kHostPrefixes[] = {"SSH_",  "XDG_SESSION_", "TMUX",      "ZAVARE_", "PMI_",
                                     "PMIX_", "SLURM_PMI",    "OMPI_",     "PRTE_"};

std::string name_of(const std::string& assignment) {
  return assignment.substr(0, assignment.find('='));
}

}  // namespace

// Within those prefixes, the user's settings for the MPI and PMIx
// libraries travel (as srun and mpiexec pass them), but not what an
// enclosing Open MPI job set for its own ranks.
const char* const kSettingPrefixes[] = {"OMPI_MCA_", "PMIX_MCA_", "OMPI_ALLOW_RUN_AS_ROOT"};
const char* const kEnclosingJobPrefixes[] = {"OMPI_MCA_orte_", "OMPI_MCA_ess_"};

bool starts_with(const std::string& name, const char* prefix) {
  return name.compare(0, strlen(prefix), prefix) == 0;
}

bool is_library_setting(const std::string& name) {
  for (const char* p : kEnclosingJobPrefixes) {
    if (starts_with(name, p)) return false;
  }
  for (const char* p : kSettingPrefixes) {
    if (starts_with(name, p)) return true;
  }
  return false;
}

bool stays_on_this_host(const std::string& assignment) {
  const std::string name = name_of(assignment);
  if (is_library_setting(name)) return false;
  for (const char* n : kHostNames) {
    if (name == n) return true;
  }
  for (const char* p : kHostPrefixes) {
    if (starts_with(name, p)) return true;
  }
  return false;
}

std::vector<std::string> exported_environment(char** envp, EnvExport choice,
                                              const std::vector<std::string>& names,
                                              const std::vector<std::string>& passed,
                                              bool carried) {
  std::vector<std::string> out;
  for (char** e = envp; e != nullptr && *e != nullptr; ++e) {
    const std::string entry = *e;
    // The job's own switches are the launcher's to set on every host: an
    // USE_TOTALVIEW here must not change the table size there.
    if (entry.find('=') == std::string::npos || is_job_variable(entry)) continue;
    const std::string name = name_of(entry);
    const bool take =
        choice == EnvExport::kAll
            ? !carried && !stays_on_this_host(entry)
            : choice == EnvExport::kList &&
                  std::find(names.begin(), names.end(), name) != names.end();
    if (take) out.push_back(entry);
  }
  for (const std::string& p : passed) {
    const std::string name = name_of(p);
    auto same = std::find_if(out.begin(), out.end(),
                             [&](const std::string& e) { return name_of(e) == name; });
    if (same != out.end()) {
      *same = p;
    } else {
      out.push_back(p);
    }
  }
  return out;
}

}  // namespace zr
