// Quoting for a remote POSIX shell.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zr {

// One word the remote shell reads back unchanged: spaces, quotes, $(...),
// backquotes, ';', newlines and globs arrive as data, never executed.
std::string shell_quote(const std::string& word);

// The command line a remote shell runs for one rank: change to `cwd`, set
// the variables, exec the program with its arguments; every part quoted.
std::string remote_command_line(
    const std::string& cwd,
    const std::vector<std::pair<std::string, std::string>>& env,
    const std::vector<std::string>& argv);

}  // namespace zr
