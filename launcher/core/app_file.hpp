// mpirun's --app FILE and Hydra's -configfile FILE: the job's MPMD parts
// from a file, one part a line, each line what would be one ':'-separated
// part of the command line ("-n 2 -x A=1 ocean -v").
#pragma once

#include <string>
#include <vector>

#include "app_parts.hpp"
#include "read_file.hpp"

namespace zr {

// Parses the text of the file `path` (for the messages): words are split
// at blanks with no quoting, as both launchers split them; a word that
// begins with '#' starts a comment to the end of its line; blank and
// comment-only lines are skipped. Appends the parts in order; "" or what
// is wrong, naming the file and the line ("FILE:LINE: ...").
std::string parse_app_file(const std::string& path, const std::string& text, int32_t max_np,
                           const AddVariable& add_variable, std::vector<AppPart>* parts);

// Reads `path` through `read_file`, then as parse_app_file.
std::string read_app_file(const std::string& path, const ReadFile& read_file, int32_t max_np,
                          const AddVariable& add_variable, std::vector<AppPart>* parts);

}  // namespace zr
