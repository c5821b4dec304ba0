// Whole small files, read and written the way tests need them: opened
// close-on-exec, with no stream that throws when a file vanishes midway.
#pragma once

#include <string>
#include <vector>

namespace zt {

// False if it cannot be read.
bool read_text(const std::string& path, std::string* text);
// The contents, or "" if it cannot be read.
std::string read_text(const std::string& path);
// Creates or replaces path; false on failure.
bool write_text(const std::string& path, const std::string& text, int mode = 0644);

// The lines of a text, without their line ends; sorted, when the order in
// which ranks wrote them does not matter.
std::vector<std::string> lines_in(const std::string& text);
std::vector<std::string> sorted_lines(const std::string& text);
// The first line that begins with `prefix`, or "".
std::string line_starting(const std::string& text, const std::string& prefix);
// prefix + R + suffix for every rank R below n, sorted like sorted_lines.
std::vector<std::string> every_rank(int n, const std::string& prefix, const std::string& suffix = "");

}  // namespace zt
