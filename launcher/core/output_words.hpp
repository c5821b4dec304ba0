// The words that choose where ranks' output goes and where the job's
// parts come from, beyond the basic ones: --merge-stderr-to-stdout,
// --output-files-only, -outfile-pattern, -errfile-pattern, --app
// (-configfile) and -iface. parse_options knows them by these values.
#pragma once

#include <string>

namespace zr {

struct Options;

enum OutputWord {
  kMergeStderrWord = 400,
  kOutputFilesOnlyWord,
  kOutfilePatternWord,
  kErrfilePatternWord,
  kAppWord,
  kIfaceWord,
};

// Applies one of them, `label` being the option as written for errors;
// "" or what is wrong with its value.
std::string apply_output_word(int word, const std::string& label, const char* value, Options* o);

// What the combination of them with the other options cannot do, or "".
std::string output_words_problem(const Options& o);

}  // namespace zr
