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

bool is_hosts_word(const char* word) {
  return strcmp(word, "--hosts") == 0 || strcmp(word, "-hosts") == 0 ||
         strcmp(word, "--host") == 0 || strcmp(word, "-host") == 0 || strcmp(word, "-H") == 0;
}

// A part's own options, from argv[*i] up to its program: "" or what is
// wrong, the part not named.
std::string part_options(int argc, char** argv, int* at, int32_t max_np,
                         const AddVariable& add_variable, AppPart* a) {
  int& i = *at;
  while (i < argc && argv[i][0] == '-' && !is_separator(argv[i])) {
    const char* word = argv[i];
    const char* value = nullptr;
    std::string option = word;
    if (strcmp(word, "-env") == 0) {
      // Hydra's NAME VALUE for the ranks of one part.
      if (i + 2 >= argc) return "option '-env' requires a name and a value";
      const std::string why =
          add_variable(std::string(argv[i + 1]) + "=" + argv[i + 2], &a->env_pass);
      if (!why.empty()) return why;
      i += 3;
      continue;
    }
    if (strcmp(word, "-n") == 0 || strcmp(word, "-np") == 0 || strcmp(word, "--np") == 0 ||
        strcmp(word, "-x") == 0 || strcmp(word, "--wdir") == 0 || strcmp(word, "-wdir") == 0 ||
        is_hosts_word(word)) {
      if (i + 1 >= argc) return "option '" + option + "' requires an argument";
      value = argv[i + 1];
      i += 2;
    } else if ((value = attached(word, "--np")) != nullptr) {
      option = "--np";
      ++i;
    } else if ((value = attached(word, "--wdir")) != nullptr) {
      option = "--wdir";
      ++i;
    } else if ((value = attached(word, "--hosts")) != nullptr ||
               (value = attached(word, "--host")) != nullptr) {
      option = "--hosts";
      ++i;
    } else {
      return "'" + option + "' cannot be given for one part (only -n, -x, -env, --wdir and --hosts)";
    }
    if (option == "-x") {
      const std::string why = add_variable(value, &a->env_pass);
      if (!why.empty()) return why;
    } else if (option == "--wdir" || option == "-wdir") {
      if (*value == '\0') return option + ": empty directory name";
      a->wdir = value;
    } else if (is_hosts_word(option.c_str())) {
      if (*value == '\0') return option + ": empty host list";
      a->hosts = value;
    } else {
      int64_t n = 0;
      const char* end = value + strlen(value);
      auto [stop, ec] = std::from_chars(value, end, n);
      if (value == end || stop != end || ec == std::errc::invalid_argument) {
        return option + ": not an integer: '" + value + "'";
      }
      if (ec == std::errc::result_out_of_range || n < 1 || n > max_np) {
        return option + ": out of range (1 to " + std::to_string(max_np) + "): '" + value + "'";
      }
      a->np = static_cast<int32_t>(n);
    }
  }
  return "";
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
    if (number > 1) {
      const std::string why = part_options(argc, argv, &i, max_np, add_variable, &a);
      if (!why.empty()) return part + ": " + why;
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

std::string parse_one_part(const std::vector<std::string>& words, int32_t max_np,
                           const AddVariable& add_variable, AppPart* part) {
  std::vector<std::string> copy = words;
  std::vector<char*> argv;
  for (std::string& w : copy) argv.push_back(w.data());
  const int argc = static_cast<int>(argv.size());
  int i = 0;
  const std::string why = part_options(argc, argv.data(), &i, max_np, add_variable, part);
  if (!why.empty()) return why;
  while (i < argc) {
    if (is_separator(argv[i])) return "':' cannot separate parts here: a part a line";
    part->command.emplace_back(argv[i++]);
  }
  if (part->command.empty()) return "missing program";
  if (part->np == 0) return "(" + part->command[0] + "): missing -n";
  return "";
}

}  // namespace zr
