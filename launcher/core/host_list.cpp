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

bool parse_slots(const std::string& host, const std::string& text, int* slots,
                 std::string* error, const char* what = "slot count") {
  const char* first = text.data();
  const char* last = first + text.size();
  auto [end, ec] = std::from_chars(first, last, *slots);
  if (text.empty() || ec != std::errc() || end != last || *slots < 1) {
    *error = std::string(what) + " of '" + host + "' is not a positive integer: '" + text + "'";
    return false;
  }
  return true;
}

// One "host[:slots]" entry, already trimmed.
bool parse_entry(const std::string& entry, HostSlots* out, std::string* error) {
  const size_t colon = entry.find(':');
  const std::string host = entry.substr(0, colon);
  if (host.empty()) {
    *error = "empty host name in '" + entry + "'";
    return false;
  }
  const std::string problem = host_name_problem(host);
  if (!problem.empty()) {
    *error = problem;
    return false;
  }
  int slots = 1;
  if (colon != std::string::npos &&
      !parse_slots(host, entry.substr(colon + 1), &slots, error)) {
    return false;
  }
  out->host = host;
  out->slots = slots;
  return true;
}

// A hostfile line: "host[:slots]", or "host slots=N max_slots=M" as other
// launchers' hostfiles write it.
bool parse_line(const std::string& line, HostSlots* out, std::string* error) {
  size_t end = 0;
  while (end < line.size() && !is_blank(line[end])) ++end;
  if (!parse_entry(line.substr(0, end), out, error)) return false;
  const bool colon_slots = line.find(':') < end;
  bool slots_given = colon_slots;
  static const std::string kSlots = "slots=";
  static const std::string kMaxSlots = "max_slots=";
  size_t at = end;
  for (;;) {
    while (at < line.size() && is_blank(line[at])) ++at;
    if (at == line.size()) break;
    size_t stop = at;
    while (stop < line.size() && !is_blank(line[stop])) ++stop;
    const std::string field = line.substr(at, stop - at);
    at = stop;
    if (field.compare(0, kSlots.size(), kSlots) == 0) {
      if (slots_given) {
        *error = "slots of '" + out->host + "' given twice";
        return false;
      }
      if (!parse_slots(out->host, field.substr(kSlots.size()), &out->slots, error)) return false;
      slots_given = true;
    } else if (field.compare(0, kMaxSlots.size(), kMaxSlots) == 0) {
      if (out->max_slots != 0) {
        *error = "max_slots of '" + out->host + "' given twice";
        return false;
      }
      if (!parse_slots(out->host, field.substr(kMaxSlots.size()), &out->max_slots, error,
                       "max_slots")) {
        return false;
      }
    } else {
      *error = "unknown field '" + field + "' after '" + out->host +
               "' (expected slots=N or max_slots=N)";
      return false;
    }
  }
  if (out->max_slots != 0) {
    // As mpirun: a host given only its ceiling offers all of it.
    if (!slots_given) out->slots = out->max_slots;
    if (out->slots > out->max_slots) {
      *error = "slots=" + std::to_string(out->slots) + " of '" + out->host +
               "' is more than its max_slots=" + std::to_string(out->max_slots);
      return false;
    }
  }
  return true;
}

}  // namespace

std::string host_name_problem(const std::string& host) {
  if (host.empty()) return "empty host name";
  for (char c : host) {
    if (is_blank(c) || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return "bad host name '" + host + "'";
    }
  }
  if (host[0] == '-') return "bad host name '" + host + "': begins with '-'";
  return "";
}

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
    if (!parse_line(entry, &h, error)) {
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
