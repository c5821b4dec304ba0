// The --report summary of a job from what the launcher kept of it.
#pragma once

#include <string>
#include <vector>

#include "job_end.hpp"
#include "spawn_plan.hpp"
#include "job_records.hpp"
#include "job_report.hpp"
#include "launch_plan.hpp"
#include "launcher_choice.hpp"
#include "options.hpp"

namespace zr {

JobReport make_job_report(const Options& opt, const LaunchPlan& plan, Launcher launcher,
                          int exit_status, const std::string& outcome, const JobTimes& times,
                          const JobEnd& end, const std::vector<std::string>& rank_cpus = {},
                          const SpawnBook* spawns = nullptr);

// Writes the report when --report asked for one. Empty, or the line that
// says why it could not be written.
std::string write_job_report(const Options& opt, const JobReport& report);

}  // namespace zr
