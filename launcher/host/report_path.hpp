// Whether --report's file can be written, asked before the job starts so
// that a typo does not cost a whole run.
#pragma once

#include <string>

namespace zr {

// An error text naming the path and the failed call, or "" when the file's
// directory exists and is writable (and the file, if it exists, is a
// writable regular file or the like, not a directory).
std::string check_report_path(const std::string& path);

}  // namespace zr
