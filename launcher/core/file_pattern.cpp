#include "file_pattern.hpp"

namespace zr {

std::string file_pattern_problem(const std::string& pattern) {
  if (pattern.empty()) return "empty file name";
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') continue;
    if (i + 1 == pattern.size()) return "'%' at the end of '" + pattern + "' (%% is a %)";
    const char c = pattern[++i];
    if (c != 'r' && c != 'g' && c != 'h' && c != '%') {
      return std::string("unknown substitution '%") + c + "' in '" + pattern +
             "' (known: %r rank, %g process group, %h host, %% a %)";
    }
  }
  return "";
}

std::string expand_file_pattern(const std::string& pattern, int32_t rank,
                                const std::string& host) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c != '%' || i + 1 == pattern.size()) {
      out += c;
      continue;
    }
    switch (pattern[++i]) {
      case 'r': out += std::to_string(rank); break;
      case 'g': out += '0'; break;
      case 'h': out += host; break;
      case '%': out += '%'; break;
      default: out += '%'; out += pattern[i]; break;
    }
  }
  return out;
}

}  // namespace zr
