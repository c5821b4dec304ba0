// JSON text for the --report summary, written by hand so that building the
// launcher needs nothing beyond a compiler: strings with their escapes
// (invalid UTF-8, as program arguments may hold, becomes U+FFFD) and
// numbers that read back as the same double.
#pragma once

#include <string>

namespace zr {

// "...", quoted and escaped.
std::string json_string(const std::string& text);
// The shortest decimal that reads back as `value` (finite values only;
// anything else is null).
std::string json_number(double value);

}  // namespace zr
