// Starting rank processes, locally or through a remote shell command.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zr {

// Forks and execs argv (searched in PATH) with exactly `env`. The child gets
// its own process group, default signal handling, and SIGKILL when the
// launcher dies; out_fd and err_fd, when not -1, become its standard output
// and error, and in_fd its standard input (else /dev/null). With `dir` it
// starts there. Returns the pid, or -1 with errno when the process cannot
// be made. A failed exec or chdir shows as exit status 127 after a message
// on standard error.
pid_t spawn_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    int out_fd = -1, int err_fd = -1, int in_fd = -1,
                    const char* dir = nullptr);

// Keeps four descriptors for starting processes, best while descriptor
// numbers are still low (spawn_process does it on first use otherwise).
// False with errno when they cannot be opened.
bool reserve_spawn_slots();

// Splits a --rsh command into words at blanks.
std::vector<std::string> split_words(const std::string& text);

}  // namespace zr
