// One job: start the ranks, serve their start-up, end the job cleanly.
#pragma once

#include "options.hpp"

namespace zr {

// Runs the job and returns the launcher's exit status: 0 when every rank
// finalized and exited 0 (or the --linger period ended), the abort code, the
// failed rank's exit status (128 + signal when killed), 124 at the
// walltime, 128 + signal when the launcher was told to stop, 1 otherwise.
int run_job(const Options& options);

}  // namespace zr
