// --output-filename DIR: each rank's standard output and error go to files
// of its own, laid out as Open MPI's mpirun lays them out:
// DIR/1/rank.R/stdout and DIR/1/rank.R/stderr ("1" being the job within
// the launcher's session; there is only ever one). The files are written
// on the host the rank runs on, straight from the rank: no pipe, no
// launcher in between.
#pragma once

#include <stdint.h>

#include <string>

namespace zr {

// DIR/1/rank.R
std::string rank_output_directory(const std::string& dir, int32_t rank);

// Makes the rank's directory (and those above it) and opens its two files,
// truncated, close-on-exec (the spawner dup2s them): fds[0] stdout, fds[1]
// stderr. 0, or -1 with errno and *failed_call naming the call.
int open_rank_output_files(const std::string& dir, int32_t rank, int fds[2],
                           const char** failed_call);

}  // namespace zr
