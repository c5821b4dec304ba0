#include "pmi1_wire.hpp"

#include <limits.h>
#include <stdio.h>
#include <string.h>

namespace zr {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_printable(unsigned char c) { return c >= 0x20 && c < 0x7f; }

}  // namespace

const std::string_view* Pmi1Line::find(std::string_view key) const {
  for (const Pmi1Field& f : fields) {
    if (f.key == key) return &f.value;
  }
  return nullptr;
}

std::string parse_pmi1_line(std::string_view line, Pmi1Line* out) {
  out->command = {};
  out->multi_line = false;
  out->fields.clear();
  if (line.size() > kPmi1LineMax) {
    return "line longer than " + std::to_string(kPmi1LineMax) + " bytes";
  }
  for (size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (!is_printable(c) && c != '\t') {
      char why[64];
      snprintf(why, sizeof why, "byte 0x%02x at offset %zu", c, i);
      return why;
    }
  }
  bool have_command = false;
  size_t i = 0;
  // Index of the field a bare word continues; none before the first field.
  bool have_field = false;
  size_t value_start = 0;
  for (;;) {
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i == line.size()) break;
    const size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    const std::string_view word = line.substr(start, i - start);
    const size_t eq = word.find('=');
    if (eq == std::string_view::npos) {
      if (!have_field) return "text before the first field";
      // The value runs on to the end of this word, blanks included.
      out->fields.back().value = line.substr(value_start, i - value_start);
      continue;
    }
    if (eq == 0) return "field without a name";
    const std::string_view key = word.substr(0, eq);
    const std::string_view value = word.substr(eq + 1);
    for (const Pmi1Field& f : out->fields) {
      if (f.key == key) return "field " + std::string(key) + " given twice";
    }
    out->fields.push_back({key, value});
    have_field = true;
    value_start = start + eq + 1;
  }
  if (!have_field) return "empty line";
  // The command is a field like the others until here, so that a repeated
  // cmd= is caught above and the order of fields does not matter.
  for (size_t k = 0; k < out->fields.size(); ++k) {
    const Pmi1Field f = out->fields[k];
    if (f.key != "cmd" && f.key != "mcmd") continue;
    if (have_command) return "both cmd and mcmd";
    if (f.value.empty()) return "empty command name";
    have_command = true;
    out->command = f.value;
    out->multi_line = f.key == "mcmd";
    out->fields.erase(out->fields.begin() + static_cast<std::ptrdiff_t>(k));
    --k;
  }
  if (!have_command) return "no cmd field";
  return {};
}

bool is_pmi1_multi_line_end(std::string_view line) {
  while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
  while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
  return line == "endcmd";
}

std::string pmi1_reply(std::string_view command,
                       std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string out = "cmd=";
  out += command;
  for (const auto& [key, value] : fields) {
    out += ' ';
    out += key;
    out += '=';
    out += value;
  }
  out += '\n';
  return out;
}

std::string pmi1_field_text(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (is_blank(c)) c = '_';
  }
  return out;
}

std::string pmi1_error_reply(std::string_view command, std::string_view message) {
  return pmi1_reply(command, {{"rc", "-1"}, {"msg", pmi1_field_text(message)}});
}

std::string pmi1_info_error_reply(std::string_view command, std::string_view message) {
  const std::string text = pmi1_field_text(message);
  return pmi1_reply(command, {{"rc", "-1"}, {"msg", text}, {"info", text}});
}

std::string pmi1_excerpt(std::string_view bytes, size_t max_bytes) {
  auto escaped = [](unsigned char c, char piece[8]) {
    if (c == '\\') {
      snprintf(piece, 8, "\\\\");
    } else if (is_printable(c)) {
      piece[0] = static_cast<char>(c);
      piece[1] = '\0';
    } else if (c == '\n') {
      snprintf(piece, 8, "\\n");
    } else {
      snprintf(piece, 8, "\\x%02x", c);
    }
  };
  std::string out;
  char piece[8];
  for (unsigned char c : bytes) {
    escaped(c, piece);
    out += piece;
    if (out.size() > max_bytes) break;
  }
  if (out.size() <= max_bytes) return out;
  // Too long: whole pieces only, then the mark of the cut.
  const size_t room = max_bytes > 3 ? max_bytes - 3 : 0;
  out.clear();
  for (unsigned char c : bytes) {
    escaped(c, piece);
    if (out.size() + strlen(piece) > room) break;
    out += piece;
  }
  return out + "...";
}

bool parse_pmi1_int(std::string_view text, int* out) {
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    if (v > static_cast<long long>(INT_MAX) + 1) return false;
  }
  if (negative) v = -v;
  if (v > INT_MAX || v < INT_MIN) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace zr
