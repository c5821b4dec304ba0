#include "host_list.hpp"

#include <charconv>
#include <limits>

namespace zr {

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && is_blank(s[b])) ++b;
  while (e > b && is_blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// One "host[:slots]" entry, already trimmed.
bool parse_entry(const std::string& entry, HostSlots* out, std::string* error) {
  const size_t colon = entry.find(':');
  const std::string host = entry.substr(0, colon);
  if (host.empty()) {
    *error = "empty host name in '" + entry + "'";
    return false;
  }
  for (char c : host) {
    // The name goes to the remote-start command as one word; blanks or
    // control characters can only be a mistake.
    if (is_blank(c) || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      *error = "bad host name '" + host + "'";
      return false;
    }
  }
  int slots = 1;
  if (colon != std::string::npos) {
    const std::string text = entry.substr(colon + 1);
    const char* first = text.data();
    const char* last = first + text.size();
    auto [end, ec] = std::from_chars(first, last, slots);
    if (text.empty() || ec != std::errc() || end != last || slots < 1) {
      *error = "slot count of '" + host + "' is not a positive integer: '" +
               text + "'";
      return false;
    }
  }
  out->host = host;
  out->slots = slots;
  return true;
}

}  // namespace

bool parse_host_list(const std::string& text, std::vector<HostSlots>* out,
                     std::string* error) {
  if (trim(text).empty()) {
    *error = "empty host list";
    return false;
  }
  std::vector<HostSlots> hosts;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string entry = trim(text.substr(
        start, comma == std::string::npos ? std::string::npos : comma - start));
    HostSlots h;
    if (entry.empty()) {
      *error = "empty entry in host list '" + text + "'";
      return false;
    }
    if (!parse_entry(entry, &h, error)) return false;
    hosts.push_back(h);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  *out = std::move(hosts);
  return true;
}

bool parse_hostfile(std::istream& in, std::vector<HostSlots>* out,
                    std::string* error) {
  std::vector<HostSlots> hosts;
  std::string line;
  for (long number = 1; std::getline(in, line); ++number) {
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    const std::string entry = trim(line);
    if (entry.empty()) continue;
    HostSlots h;
    if (!parse_entry(entry, &h, error)) {
      *error = "line " + std::to_string(number) + ": " + *error;
      return false;
    }
    hosts.push_back(h);
  }
  if (in.bad()) {
    *error = "read error";
    return false;
  }
  if (hosts.empty()) {
    *error = "no hosts";
    return false;
  }
  *out = std::move(hosts);
  return true;
}

}  // namespace zr
