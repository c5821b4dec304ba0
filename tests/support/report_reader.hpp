// Reading a job's --report file back in a test.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "proc_stat.hpp"
#include "subprocess.hpp"

namespace zt {

// The parsed report; a missing or malformed file fails the current test and
// gives a null document.
nlohmann::json read_report(const std::string& path);

// The process of every rank the report lists, as started within the run.
std::vector<ProcId> report_processes(const nlohmann::json& report, const Subprocess& run);

// This host's name as the launcher reports local ranks.
std::string this_host();

}  // namespace zt
