// Whole small files, read and written the way tests need them: opened
// close-on-exec, with no stream that throws when a file vanishes midway.
#pragma once

#include <string>

namespace zt {

// False if it cannot be read.
bool read_text(const std::string& path, std::string* text);
// The contents, or "" if it cannot be read.
std::string read_text(const std::string& path);
// Creates or replaces path; false on failure.
bool write_text(const std::string& path, const std::string& text, int mode = 0644);

}  // namespace zt
