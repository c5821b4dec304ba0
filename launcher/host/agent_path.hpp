// Where zavare_agent is unless --agent says otherwise: next to the running
// executable (through /proc/self/exe), on every host alike, whichever way
// the agents are started.
#pragma once

#include <string>

namespace zr {

std::string agent_next_to(const std::string& executable);
// This process's executable, or "" when /proc cannot tell.
std::string own_executable();

}  // namespace zr
