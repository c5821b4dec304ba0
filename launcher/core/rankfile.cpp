#include "rankfile.hpp"

#include <algorithm>
#include <charconv>
#include <set>
#include <sstream>

#include "host_list.hpp"

namespace zr {

namespace {

bool whole_number(const std::string& s, int64_t* out) {
  if (s.empty()) return false;
  const auto [stop, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && stop == s.data() + s.size() && *out >= 0;
}

struct Range {
  int64_t lo = 0;
  int64_t hi = 0;
};

struct Slot {
  int64_t package = -1;  // -1: indices count the whole host's units
  std::vector<Range> ranges;
};

std::string parse_slot(const std::string& text, Slot* out) {
  const std::string bad = "slot='" + text + "' is not N, N-M, a list of those, or P:LIST";
  std::string list = text;
  out->ranges.clear();
  out->package = -1;
  const size_t colon = text.find(':');
  if (colon != std::string::npos) {
    if (!whole_number(text.substr(0, colon), &out->package)) return bad;
    list = text.substr(colon + 1);
  }
  if (list.empty()) return bad;
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    const std::string item = list.substr(start, comma - start);
    const size_t dash = item.find('-');
    Range r;
    if (!whole_number(item.substr(0, dash), &r.lo)) return bad;
    r.hi = r.lo;
    if (dash != std::string::npos && !whole_number(item.substr(dash + 1), &r.hi)) return bad;
    if (r.hi < r.lo || r.hi > (1 << 20)) return bad;
    out->ranges.push_back(r);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return "";
}

// "rank 0 = a  slot = 1" reads as "rank 0=a slot=1".
std::string tight_equals(const std::string& line) {
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '=') {
      while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
      out += '=';
      while (i + 1 < line.size() && (line[i + 1] == ' ' || line[i + 1] == '\t')) ++i;
    } else {
      out += line[i];
    }
  }
  return out;
}

}  // namespace

std::string slot_problem(const std::string& slot) {
  Slot s;
  return parse_slot(slot, &s);
}

std::string parse_rankfile(const std::string& text, std::vector<RankfileLine>* out) {
  out->clear();
  std::set<int32_t> seen;
  std::istringstream in(text);
  std::string raw;
  for (int number = 1; std::getline(in, raw); ++number) {
    const std::string where = "line " + std::to_string(number) + ": ";
    std::istringstream words(tight_equals(raw.substr(0, raw.find('#'))));
    std::string word;
    if (!(words >> word)) continue;
    if (word != "rank") return where + "not 'rank R=HOST slot=SLOTS': '" + word + "'";
    RankfileLine l;
    l.line = number;
    std::string rank_host;
    if (!(words >> rank_host)) return where + "'rank' with no R=HOST";
    const size_t eq = rank_host.find('=');
    int64_t rank = 0;
    if (eq == std::string::npos || !whole_number(rank_host.substr(0, eq), &rank) ||
        rank > (1 << 30)) {
      return where + "not R=HOST with R a rank: '" + rank_host + "'";
    }
    l.rank = static_cast<int32_t>(rank);
    l.host = rank_host.substr(eq + 1);
    if (!l.host.empty() && l.host[0] == '+') {
      return where + "relative host '" + l.host +
             "' (+n, +e) is not supported: name the host";
    }
    if (l.host.empty()) return where + "rank " + std::to_string(rank) + " has no host";
    const std::string bad_host = host_name_problem(l.host);
    if (!bad_host.empty()) return where + bad_host;
    while (words >> word) {
      if (word.compare(0, 5, "slot=") != 0) {
        return where + "not 'slot=SLOTS': '" + word + "'";
      }
      if (!l.slot.empty()) return where + "a second slot=";
      l.slot = word.substr(5);
      const std::string why = slot_problem(l.slot);
      if (!why.empty()) return where + why;
    }
    if (!seen.insert(l.rank).second) {
      return where + "rank " + std::to_string(l.rank) + " is given twice";
    }
    out->push_back(std::move(l));
  }
  if (out->empty()) return "no rank in the file";
  return "";
}

std::string slot_cpus(const std::string& slot, const std::vector<CpuList>& units,
                      const std::vector<CpuList>& packages, const char* unit_name,
                      CpuList* out) {
  out->clear();
  Slot s;
  std::string why = parse_slot(slot, &s);
  if (!why.empty()) return why;
  // The units the indices count: the whole host's, or one package's.
  std::vector<const CpuList*> counted;
  if (s.package < 0) {
    for (const CpuList& u : units) counted.push_back(&u);
  } else {
    if (s.package >= static_cast<int64_t>(packages.size())) {
      return "slot=" + slot + ": package " + std::to_string(s.package) + ", but this host has " +
             std::to_string(packages.size());
    }
    const CpuList& p = packages[static_cast<size_t>(s.package)];
    for (const CpuList& u : units) {
      if (!u.empty() && std::binary_search(p.begin(), p.end(), u.front())) counted.push_back(&u);
    }
  }
  for (const Range& r : s.ranges) {
    for (int64_t i = r.lo; i <= r.hi; ++i) {
      if (i >= static_cast<int64_t>(counted.size())) {
        return "slot=" + slot + ": " + unit_name + " " + std::to_string(i) + ", but " +
               (s.package < 0 ? "this host has " : "its package has ") +
               std::to_string(counted.size());
      }
      const CpuList& u = *counted[static_cast<size_t>(i)];
      if (u.empty()) {
        return "slot=" + slot + ": " + unit_name + " " + std::to_string(i) +
               " is not one this host lets zavare_run use";
      }
      out->insert(out->end(), u.begin(), u.end());
    }
  }
  std::sort(out->begin(), out->end());
  out->erase(std::unique(out->begin(), out->end()), out->end());
  return "";
}

}  // namespace zr
