// Command line of zavare_run.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "host_list.hpp"

namespace zr {

struct Options {
  int32_t np = 0;                  // -n, --np (required, >= 1)
  std::vector<HostSlots> hosts;    // --hosts or --hostfile; empty: all local
  std::string rsh = "ssh";         // --rsh CMD (split on blanks into words)
  std::string bind;                // --bind ADDR; empty: the launcher chooses
  int32_t timeout = -1;            // --timeout S (>= 0); -1: the launcher chooses
  int32_t id = 0;                  // --id N (non-zero); 0: the launcher chooses
  bool debugger_tables = false;    // --debugger-tables
  bool aggregation = false;        // --aggregation
  double linger = -1;              // --linger S (>= 0); -1: not set
  double walltime = -1;            // --walltime S (> 0); -1: not set
  std::string report;              // --report FILE
  int32_t max_addrlen = 64 * 1024; // --max-addrlen BYTES
  bool external_ranks = false;     // --external-ranks: start no program
  std::vector<std::string> command;  // the program and its arguments
};

struct ParseResult {
  // -1: run the job with `options`. Otherwise exit at once with this status
  // after printing `out` on standard output and `err` on standard error.
  int exit_status = -1;
  Options options;
  std::string out;
  std::string err;
};

// Parses argv getopt_long style; options stop at the first non-option (the
// program). Reads the --hostfile itself. Errors name the option and end in
// a usage hint; --help and --version print to `out` and exit 0.
ParseResult parse_options(int argc, char** argv);

// The ranks' time limit when --timeout is not given: long enough for the
// last rank of a job this size to start and say hello after the first.
int32_t default_timeout(int32_t np, bool multi_host);

}  // namespace zr
