// Hydra's -outfile-pattern and -errfile-pattern: a file name per rank,
// written with %-substitutions.
#pragma once

#include <stdint.h>

#include <string>

namespace zr {

// "" when every % in `pattern` is one of %r (the rank), %g (the process
// group: 0, the one job), %h (the host's name) or %% (a %); else what is
// wrong, naming the first unknown one.
std::string file_pattern_problem(const std::string& pattern);

// The pattern with its substitutions made; assumes file_pattern_problem
// found nothing (an unknown % is left as written).
std::string expand_file_pattern(const std::string& pattern, int32_t rank,
                                const std::string& host);

}  // namespace zr
