// The words people bring from other launchers' command lines: long
// options written with one dash (-hosts, -hostfile, -wdir), and the
// environment forms of mpiexec (-genv NAME VALUE, -genvall, -envlist L).
// They become the long options getopt_long knows before it sees them, so
// that "-hosts a,b" is never read as -h (help) followed by garbage.
#pragma once

#include <getopt.h>

#include <string>
#include <vector>

namespace zr {

// Rewrites args[1..] up to the program (the first word that is not an
// option or an option's argument) or "--"; the rest is copied as it is.
// `longs` and `shorts` are the getopt_long tables (shorts as for
// getopt_long, optionally starting with '+' and ':'). A word of one dash
// that is neither a known word nor a cluster of short options is an error:
// the text names the word and the long option closest to it, if one is
// close; another launcher's word that has no counterpart here is named
// as theirs. Returns "" or
// that text, without the program's name.
std::string rewrite_single_dash_words(const std::vector<std::string>& args, const option* longs,
                                      const char* shorts, std::vector<std::string>* out);

// The long option of `longs` whose name is nearest to `word` (edit
// distance; the first of equals), without its dashes; "" when none is
// near enough to be what was meant.
std::string closest_long_option(const std::string& word, const option* longs);

}  // namespace zr
