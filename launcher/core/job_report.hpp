// The --report JSON summary of a job.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

namespace zr {

struct RankReport {
  int32_t rank = 0;
  std::string host;
  int64_t pid = 0;                       // the launcher's child (local) or 0
  std::optional<int> exit_code;          // set when it exited
  std::optional<int> signal;             // set when a signal ended it
  bool connected = false;  // said hello, or PMI-1 init
  bool finalized = false;
  int32_t appnum = 0;                    // its MPMD part
  std::string cpus;                      // where it may run (taskset -c form); "" unknown
};

// The processes of one spawn: their ranks count from 0 in the spawn.
struct SpawnReport {
  int32_t spawn = 0;  // 1 for the job's first
  std::string nspace;
  int32_t parent = 0;  // the job's id of the process that asked
  std::vector<RankReport> processes;
};

struct JobReport {
  int32_t np = 0;
  int32_t id = 0;
  std::string launcher;                  // how ranks were started: local, rsh, slurm
  std::vector<std::string> command;
  std::vector<std::string> hosts;        // distinct hosts
  std::vector<RankReport> ranks;
  std::vector<SpawnReport> spawns;
  int exit_status = 0;                   // the launcher's own exit status
  std::string outcome;                   // e.g. "success", "rank failed", "aborted"
  // Seconds since the launcher started; unset when the phase never came.
  std::optional<double> spawn_done, all_hellos_in, tables_sent, last_finalize,
      job_end;
};

std::string report_json(const JobReport& report);  // pretty, ends in '\n'

}  // namespace zr
