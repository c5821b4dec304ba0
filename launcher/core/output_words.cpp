/*
 * Stores the value of one option word into Options, and separately checks the filled Options for
 * pairs that contradict each other. Both answer with a string: empty means accepted, anything else
 * is the message to show. Every value is tested before it is stored, so a refused word leaves
 * Options as it was. The pair check needs all words applied first, since either half of a pair may
 * come last.
 */
#include "output_words.hpp"

#include "file_pattern.hpp"
#include "options.hpp"

namespace zr {

std::string apply_output_word(int word, const std::string& long_label, const char* value,
                              Options* o) {
  // Hydra's words are named as Hydra's users write them.
  const bool hydras = word == kOutfilePatternWord || word == kErrfilePatternWord || word == kIfaceWord;
  // A label "--iface" becomes "-iface"; substr(1) throws on an empty label.
  const std::string label = hydras ? long_label.substr(1) : long_label;
  switch (word) {
    case kMergeStderrWord:
      o->merge_stderr = true;
      return "";
    case kOutputFilesOnlyWord:
      if (*value == '\0') return label + ": empty directory name";
      // Shares its field with --output-filename, so the pair check below covers this word too.
      o->output_filename = value;
      o->output_files_only = true;
      return "";
    case kOutfilePatternWord:
    case kErrfilePatternWord: {
      const std::string why = file_pattern_problem(value);
      if (!why.empty()) return label + ": " + why;
      (word == kOutfilePatternWord ? o->stdout_pattern : o->stderr_pattern) = value;
      return "";
    }
    case kAppWord:
      if (*value == '\0') return label + ": empty file name";
      o->app_file = value;
      return "";
    case kIfaceWord:
      if (*value == '\0') return label + ": empty interface name";
      o->iface = value;
      return "";
    default:
      return "internal error: unhandled option";
  }
}

std::string output_words_problem(const Options& o) {
  if (!o.output_filename.empty() && (!o.stdout_pattern.empty() || !o.stderr_pattern.empty())) {
    return "--output-filename cannot be used with -outfile-pattern or -errfile-pattern";
  }
  if (o.merge_stderr && !o.stderr_pattern.empty()) {
    return "--merge-stderr-to-stdout cannot be used with -errfile-pattern";
  }
  if (!o.iface.empty() && !o.bind.empty()) return "-iface and --bind cannot be used together";
  if (!o.app_file.empty() && o.external_ranks) return "--external-ranks takes no --app file";
  return "";
}

}  // namespace zr
