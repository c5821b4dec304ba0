// This machine's name and addresses, as the plan compares host lists with.
#pragma once

#include "launch_plan.hpp"

namespace zr {

HostIdentity this_host_identity();

}  // namespace zr
