// Files read or written in one piece: the --hostfile in, the --report out.
#pragma once

#include <string>

namespace zr {

// The file's whole text; false with "open: <reason>" or "read: <reason>"
// in *error.
bool read_whole_file(const std::string& path, std::string* text, std::string* error);

// Replaces the file with `text` through a temporary beside it and a
// rename; false with errno set, and no temporary left behind.
bool replace_whole_file(const std::string& path, const std::string& text);

}  // namespace zr
