#include "app_parts.hpp"

#include <string.h>

#include <charconv>

namespace zr {

namespace {

bool is_separator(const char* word) { return strcmp(word, ":") == 0; }

// "--np=8" -> "8" when `word` is `name` with an attached value.
const char* attached(const char* word, const char* name) {
  const size_t n = strlen(name);
  return strncmp(word, name, n) == 0 && word[n] == '=' ? word + n + 1 : nullptr;
}

}  // namespace

std::string parse_app_parts(int argc, char** argv, int first, int32_t first_np,
                            int32_t max_np, const AddVariable& add_variable,
                            std::vector<AppPart>* parts) {
  int i = first;
  for (int number = 1;; ++number) {
    const std::string part = "part " + std::to_string(number);
    AppPart a;
    a.np = number == 1 ? first_np : 0;
    // A later part's own options, up to its program.
    while (number > 1 && i < argc && argv[i][0] == '-' && !is_separator(argv[i])) {
      const char* word = argv[i];
      const char* value = nullptr;
      std::string option = word;
      if (strcmp(word, "-n") == 0 || strcmp(word, "-np") == 0 || strcmp(word, "--np") == 0 ||
          strcmp(word, "-x") == 0 || strcmp(word, "--wdir") == 0) {
        if (i + 1 >= argc) return part + ": option '" + option + "' requires an argument";
        value = argv[i + 1];
        i += 2;
      } else if ((value = attached(word, "--np")) != nullptr) {
        option = "--np";
        ++i;
      } else if ((value = attached(word, "--wdir")) != nullptr) {
        option = "--wdir";
        ++i;
      } else {
        return part + ": '" + option + "' cannot be given for one part (only -n, -x and --wdir)";
      }
      if (option == "-x") {
        const std::string why = add_variable(value, &a.env_pass);
        if (!why.empty()) return part + ": " + why;
      } else if (option == "--wdir") {
        if (*value == '\0') return part + ": --wdir: empty directory name";
        a.wdir = value;
      } else {
        int64_t n = 0;
        const char* end = value + strlen(value);
        auto [stop, ec] = std::from_chars(value, end, n);
        if (value == end || stop != end || ec == std::errc::invalid_argument) {
          return part + ": " + option + ": not an integer: '" + value + "'";
        }
        if (ec == std::errc::result_out_of_range || n < 1 || n > max_np) {
          return part + ": " + option + ": out of range (1 to " + std::to_string(max_np) +
                 "): '" + value + "'";
        }
        a.np = static_cast<int32_t>(n);
      }
    }
    while (i < argc && !is_separator(argv[i])) a.command.emplace_back(argv[i++]);
    if (a.command.empty()) {
      return number == 1 ? part + ": missing program before ':'"
                         : part + ": missing program after ':'";
    }
    const bool more = i < argc;
    if (a.np == 0 && (number > 1 || more)) return part + " (" + a.command[0] + "): missing -n";
    parts->push_back(std::move(a));
    if (!more) return "";
    ++i;  // the ':'
  }
}

}  // namespace zr
