// What a job may leave behind in this machine's shared places, for the
// checks that a job, however it ended, left nothing: Open MPI's
// shared-memory segments in /dev/shm itself, and the host servers'
// private directories (under /dev/shm and the temporary directory) that no
// live host server holds and that still hold something. What was made
// before `since` belongs to an earlier run; an empty directory, to a host
// server that was killed outright, which the next job on its host removes.
#pragma once

#include <time.h>

#include <string>
#include <vector>

namespace zt {

std::vector<std::string> leftover_files(time_t since);

}  // namespace zt
