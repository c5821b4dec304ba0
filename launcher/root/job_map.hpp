// The map --display-map and -v print before any rank starts.
#pragma once

#include <string>

#include "launch_plan.hpp"
#include "options.hpp"

namespace zr {

// job_map_text's lines for this job, without the last newline.
std::string job_map(const Options& options, const LaunchPlan& plan);

}  // namespace zr
