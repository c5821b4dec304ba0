// Reading a job's --report file back in a test.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "job_dir.hpp"
#include "launcher_run.hpp"

namespace e2e {

// The parsed report; a missing or malformed file fails the current test and
// gives a null document.
nlohmann::json read_report(const std::string& path);

// The process of every rank the report lists, as started within the run.
std::vector<ProcId> report_processes(const nlohmann::json& report, const LauncherRun& run);

// This host's name as the launcher reports local ranks.
std::string this_host();

}  // namespace e2e
