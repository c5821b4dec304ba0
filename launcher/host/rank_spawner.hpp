// Starting rank processes, locally or through a remote shell command.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zr {

// Forks and execs argv (searched in PATH) with exactly `env`. The child gets
// its own process group, /dev/null as standard input, default signal
// handling, and SIGKILL when the launcher dies; out_fd and err_fd, when not
// -1, become its standard output and error. keep_fd, when not -1, is a
// close-on-exec descriptor (above 2) that this child alone takes across
// exec under its own number. Returns the pid, or -1 with errno when vfork
// fails. A failed exec shows as exit status 127 after a message on
// standard error.
pid_t spawn_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    int out_fd = -1, int err_fd = -1, int keep_fd = -1);

// Splits a --rsh command into words at blanks.
std::vector<std::string> split_words(const std::string& text);

}  // namespace zr
