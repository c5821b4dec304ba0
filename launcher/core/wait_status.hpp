// How a process ended, as waitpid tells it, in words and as the exit status
// that passes it on.
#pragma once

#include <string>

namespace zr {

// "exited with status 3", "was killed by signal 9 (Killed)".
std::string wait_status_text(int wait_status);
// The launcher's exit status for a rank that ended this way (a failed 0 is 1).
int exit_status_for(int wait_status);
// A wait status from how a rank on another host ended.
int make_wait_status(bool signaled, int value);

}  // namespace zr
