// A command written as one option value, taken apart into its words.
#pragma once

#include <string>
#include <vector>

namespace zr {

// Splits text into words at blanks (spaces and tabs); no quoting, so a
// --rsh command is split the way its help says.
std::vector<std::string> split_words(const std::string& text);

}  // namespace zr
