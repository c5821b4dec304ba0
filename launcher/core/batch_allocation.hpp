// The allocation zavare_run runs in, as a PBS/Torque, LSF or Grid Engine
// job states it: its hosts and their slots.
#pragma once

#include <string>
#include <vector>

#include "env_map.hpp"
#include "host_list.hpp"
#include "read_file.hpp"

namespace zr {

struct BatchAllocation {
  // The variable the hosts came from ("PBS_NODEFILE", "LSB_DJOB_HOSTFILE",
  // "LSB_MCPU_HOSTS", "PE_HOSTFILE"); empty when none is set.
  std::string source;
  // In the order first named; a host named again adds its slots to its
  // first entry.
  std::vector<HostSlots> hosts;
};

// The texts below come from outside: every host name must pass
// host_name_problem, and errors name the line from 1 ("line 3: ...").

// PBS_NODEFILE and LSB_DJOB_HOSTFILE: one host name per line, once per
// slot. Blank lines are skipped.
bool parse_slot_per_line(const std::string& text, std::vector<HostSlots>* out,
                         std::string* error);

// LSB_MCPU_HOSTS: "host1 4 host2 4", names and slot counts in pairs.
bool parse_mcpu_hosts(const std::string& text, std::vector<HostSlots>* out,
                      std::string* error);

// PE_HOSTFILE: "host slots queue processor-range" a line; the queue and the
// range are not ours to use.
bool parse_pe_hostfile(const std::string& text, std::vector<HostSlots>* out,
                       std::string* error);

// Finds the batch system's statement of the allocation in `env`, reading
// the file it names through `read_file`. When several are set, as
// mpiexec looks for them: LSF (its host file, the full list, before
// LSB_MCPU_HOSTS), then Grid Engine, then PBS. A set but empty variable
// counts as unset. Errors name the variable, the file and the line:
// "PBS_NODEFILE /x: cannot read: open: ...", "PE_HOSTFILE /x line 3: ...".
bool read_batch_allocation(const EnvMap& env, const ReadFile& read_file,
                           BatchAllocation* out, std::string* error);

}  // namespace zr
