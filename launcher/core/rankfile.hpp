// mpirun's rank files: "rank R=HOST slot=SLOTS", one rank a line, which
// names the host of every rank and the CPUs it is bound to.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "cpu_binding.hpp"

namespace zr {

struct RankfileLine {
  int32_t rank = 0;
  std::string host;
  std::string slot;  // as written after "slot="; "": the rank is not bound
  int line = 0;      // from 1
};

// One rank per line, "rank R=HOST [slot=SLOTS]" (blanks around '=' are
// allowed); '#' starts a comment, blank lines are ignored. SLOTS is a
// list of units (cores, or hardware threads) by logical index, "0",
// "0-2", "1,3-4", or one package's, "P:LIST". Refused with a reason
// naming the line: relative hosts ("+n0", "+e"), a rank given twice,
// and any other word. "" or why not.
std::string parse_rankfile(const std::string& text, std::vector<RankfileLine>* out);

// Why `slot` is not a slot list, or "".
std::string slot_problem(const std::string& slot);

// The CPUs a slot list names. `units`: the host's cores (or hardware
// threads) in logical order, each as its usable CPUs; `packages` the
// same for its packages, needed only for "P:LIST", whose indices count
// the units of package P. "" or why not (an index beyond the host's, a
// unit this process may not use).
std::string slot_cpus(const std::string& slot, const std::vector<CpuList>& units,
                      const std::vector<CpuList>& packages, const char* unit_name,
                      CpuList* out);

}  // namespace zr
