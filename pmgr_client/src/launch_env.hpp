// Reading the launch parameters the launcher put into the environment.
#pragma once

namespace pmgr {

// Validates the launch variables in their fixed order and records each in
// the client state as it is read. Ends the process at the first failure.
void read_launch_environment();

}  // namespace pmgr
