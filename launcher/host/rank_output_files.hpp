// --output-filename DIR: each rank's standard output and error go to files
// of its own, laid out as Open MPI's mpirun lays them out:
// DIR/1/rank.R/stdout and DIR/1/rank.R/stderr ("1" being the job within
// the launcher's session; there is only ever one). The files are written
// on the host the rank runs on, straight from the rank: no pipe, no
// launcher in between.
#pragma once

#include <stdint.h>

#include <set>
#include <string>

#include "link_frames.hpp"

namespace zr {

// DIR/1/rank.R
std::string rank_output_directory(const std::string& dir, int32_t rank);

// Makes the rank's directory (and those above it) and opens its two files,
// truncated, close-on-exec (the spawner dup2s them): fds[0] stdout, fds[1]
// stderr. 0, or -1 with errno and *failed_call naming the call.
int open_rank_output_files(const std::string& dir, int32_t rank, int fds[2],
                           const char** failed_call);

// -outfile-pattern and -errfile-pattern: opens `name` (relative to `wdir`
// when not absolute) for a rank to write to, close-on-exec, mode 0644 less
// the umask, appending, and emptied first when `truncate`. A symbolic link
// in its place is refused (ELOOP) rather than followed: another user's
// link could otherwise point a rank's output at any file it may write.
// The descriptor, or -1 with errno and *failed_call naming the call.
int open_pattern_file(const std::string& name, const std::string& wdir, bool truncate,
                      const char** failed_call);

// What a rank writes to files, as LAUNCH asks: `given` replaces a stream
// (the rank writes to the file itself), `copy` gets a copy of what is
// read from it; -1 where nothing is asked. Files a pattern names for
// several ranks of this host are emptied once, by the first (`opened`
// remembers them), and then shared, each rank appending.
struct RankFiles {
  int given[2] = {-1, -1};
  int copy[2] = {-1, -1};
};
int open_rank_files(const Launch& l, int32_t rank, const std::string& host,
                    const std::string& wdir, std::set<std::string>* opened, RankFiles* files,
                    std::string* failed_path);
void close_rank_files(RankFiles* files);

}  // namespace zr
