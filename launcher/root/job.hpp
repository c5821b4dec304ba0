// One job: start the ranks of this host and one agent on every other host,
// serve their start-up, end the job cleanly everywhere.
#pragma once

#include "options.hpp"

namespace zr {

// Runs the job and returns the launcher's exit status: 0 when every rank
// either finalized and exited 0 or never connected and exited 0 (or the
// --linger period ended), the abort code, the failed rank's exit status
// (128 + signal when killed, on any host), 124 at the walltime, 128 +
// signal when the launcher was told to stop, 1 otherwise.
int run_job(const Options& options);

}  // namespace zr
