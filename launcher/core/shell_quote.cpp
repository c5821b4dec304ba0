#include "shell_quote.hpp"

#include <stdexcept>

namespace zr {

namespace {

bool is_safe(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
      (c >= '0' && c <= '9')) {
    return true;
  }
  switch (c) {
    case '_': case '.': case '/': case ':': case '=': case '@': case '%':
    case '+': case ',': case '-':
      return true;
    default:
      return false;
  }
}

bool is_identifier(const std::string& name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    if (!(c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
          (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string shell_quote(const std::string& word) {
  if (word.empty()) return "''";
  bool safe = true;
  for (char c : word) safe = safe && is_safe(c);
  if (safe) return word;
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string remote_command_line(
    const std::string& cwd,
    const std::vector<std::pair<std::string, std::string>>& env,
    const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::invalid_argument("no program to run");
  // env takes leading words holding '=' as assignments and a leading '-'
  // as its own option: such a program name would never be run.
  if (argv[0].find('=') != std::string::npos || argv[0].rfind('-', 0) == 0) {
    throw std::invalid_argument("program name unusable on a remote host: '" +
                                argv[0] + "'");
  }
  std::string line = "cd " + shell_quote(cwd) + " && exec env";
  for (const auto& [name, value] : env) {
    if (!is_identifier(name)) {
      throw std::invalid_argument("bad environment variable name: '" + name +
                                  "'");
    }
    line += ' ';
    line += name;
    line += '=';
    line += shell_quote(value);
  }
  for (const std::string& arg : argv) {
    line += ' ';
    line += shell_quote(arg);
  }
  return line;
}

}  // namespace zr
