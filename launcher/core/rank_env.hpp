// The environment every rank starts with: the launcher's own, without
// the job's variables, plus the variables that tell the client where to
// connect and who it is.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace zr {

using Variables = std::vector<std::pair<std::string, std::string>>;

// What is the same for every rank of a job.
struct JobVariables {
  std::string host;  // ZAVARE_HOST: the listener the ranks connect to
  int port = 0;      // ZAVARE_PORT
  int32_t nprocs = 0;
  int32_t id = 0;
  int32_t timeout = 0;  // seconds
  bool debugger_tables = false;
  bool aggregation = false;
};

// The variables the launcher sets or clears in every rank's environment.
bool is_job_variable(const std::string& assignment);

// An environment (NAME=VALUE strings) without the job's variables.
std::vector<std::string> inherited_environment(char** envp);

// The job's variables for one rank, in a fixed order. Switches that are
// off are left out: a locally started rank simply does not inherit them.
Variables rank_variables(const JobVariables& job, int32_t rank, int32_t smp_id,
                         int32_t smp_process);

// Variables passed on by name ("NAME": its value in envp, left out when
// unset there) or with a value ("NAME=VALUE").
Variables passed_variables(const std::vector<std::string>& specs, char** envp);

// A rank's whole environment: `base` (without the job's variables), then
// the variables the user passed (-x), then the job's own for this rank.
std::vector<std::string> rank_environment(const std::vector<std::string>& base,
                                          const Variables& passed, const JobVariables& job,
                                          int32_t rank, int32_t smp_id, int32_t smp_process);

// `base` with `added` applied in order: an added name replaces the base's
// entry for it, in place.
std::vector<std::string> with_variables(std::vector<std::string> base, const Variables& added);
// Appends each NAME=VALUE of `assignments` (those without a name or an
// '=' are no assignment, and left out) to *out, in order.
void append_assignments(const std::vector<std::string>& assignments, Variables* out);

}  // namespace zr
