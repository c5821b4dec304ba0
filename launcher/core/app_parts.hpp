// The parts of an MPMD command line: PROGRAM ARGS [: PART-OPTIONS PROGRAM ARGS]...
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "options.hpp"

namespace zr {

// Adds one -x NAME[=VALUE] to a list; empty text when accepted, else why not.
using AddVariable =
    std::function<std::string(const std::string& spec, std::vector<std::string>* list)>;

// Splits argv[first..argc) at each ":" into parts. The first part is the
// program that ended the job's options, with `first_np` ranks (0: not
// given). Each later part may begin with its own -n N (-np N, --np N),
// -x NAME[=VALUE], -env NAME VALUE, --wdir DIR and --hosts LIST (-hosts,
// -host, -H), and then names its program. Appends to
// *parts; returns "" or what is wrong, naming the part by its number from 1.
std::string parse_app_parts(int argc, char** argv, int first, int32_t first_np,
                            int32_t max_np, const AddVariable& add_variable,
                            std::vector<AppPart>* parts);

// One part given as its words alone (a line of an --app file): its own
// options as after a ':', then its program; -n is required. "" or what is
// wrong.
std::string parse_one_part(const std::vector<std::string>& words, int32_t max_np,
                           const AddVariable& add_variable, AppPart* part);

}  // namespace zr
