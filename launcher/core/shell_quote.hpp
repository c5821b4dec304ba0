// Quoting for a remote POSIX shell.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zr {

// One word the remote shell reads back unchanged: spaces, quotes, $(...),
// backquotes, ';', newlines and globs arrive as data, never executed.
std::string shell_quote(const std::string& word);

// The words as one line a remote shell splits back into exactly them.
std::string shell_command_line(const std::vector<std::string>& words);

}  // namespace zr
