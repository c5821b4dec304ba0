/*
 * Turns a batch system's statement of an allocation into an ordered list of hosts with slot
 * counts. read_batch_allocation walks a fixed table of variables, takes the first one set, gets
 * its text from the variable itself or from the file it names, and hands that text to the row's
 * parser. Each parser cuts the text into words and feeds a HostTally of its own, which checks
 * names, merges repeats and holds the limits. The first problem ends the whole reading: a later
 * variable is not tried in place of one that failed.
 */
#include "batch_allocation.hpp"

#include <charconv>
#include <limits>
#include <map>

#include "slurm_allocation.hpp"

namespace zr {

namespace {

// '\r' counts as blank, so a file with CRLF line ends gives "node1" and not "node1\r". The newline
// is left to the caller.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    while (at < text.size() && (is_blank(text[at]) || text[at] == '\n')) ++at;
    if (at == text.size()) return out;
    size_t end = at;
    while (end < text.size() && !is_blank(text[end]) && text[end] != '\n') ++end;
    out.push_back(text.substr(at, end - at));
    at = end;
  }
}

// Blank lines in between are kept as empty strings, so that index i is line i + 1 of the text in
// the error messages. A final newline adds no line: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    // Without a last newline, end is the text's size, and this step past it ends the loop.
    start = end + 1;
  }
  return out;
}

// Gathers hosts in the order first named. A name met again is the same
// host, as both mpirun and mpiexec count a node file's repeats as slots.
class HostTally {
 public:
  // Returns empty text when the host is counted, else why not. A caller has to stop at the first
  // refusal: at the host limit the name is already in index_ with no entry in hosts_ behind it.
  std::string add(const std::string& host, int slots) {
    const std::string problem = host_name_problem(host);
    if (!problem.empty()) return problem;
    // For a new name the size before push_back is the position the host is about to get. For a
    // known one emplace changes nothing and gives back the position of its first entry.
    auto [it, fresh] = index_.emplace(host, hosts_.size());
    if (fresh) {
      if (hosts_.size() >= kMaxAllocationNodes) {
        return "more than " + std::to_string(kMaxAllocationNodes) + " hosts";
      }
      hosts_.push_back({host, 0});
    }
    HostSlots& h = hosts_[it->second];
    // Compared by subtraction, because the sum itself could overflow an int. With 2147483647 slots
    // held, adding 1 is refused, since 2147483647 > 2147483646. This needs slots to be above 0,
    // which the parsers see to.
    if (h.slots > std::numeric_limits<int>::max() - slots) {
      return "host '" + host + "' has more than " +
             std::to_string(std::numeric_limits<int>::max()) + " slots";
    }
    h.slots += slots;
    return "";
  }
  // Moves the list out, so it is the tally's last call. Text holding nothing but blanks fails
  // here: a variable that is set but yields no host is an error, not a missing allocation.
  bool finish(std::vector<HostSlots>* out, std::string* error) {
    if (hosts_.empty()) {
      *error = "no hosts";
      return false;
    }
    *out = std::move(hosts_);
    return true;
  }

 private:
  std::vector<HostSlots> hosts_;
  std::map<std::string, size_t> index_;
};

// The number must fill the whole text: "4x" stops short of the end, "+4" is no number to
// from_chars, and a value beyond int sets ec. *out may have been written even when the result is
// false.
bool positive(const std::string& text, int* out) {
  const char* last = text.data() + text.size();
  auto [end, ec] = std::from_chars(text.data(), last, *out);
  return !text.empty() && ec == std::errc() && end == last && *out > 0;
}

std::string line_error(size_t number, const std::string& what) {
  return "line " + std::to_string(number) + ": " + what;
}

}  // namespace

bool parse_slot_per_line(const std::string& text, std::vector<HostSlots>* out,
                         std::string* error) {
  HostTally tally;
  const std::vector<std::string> all = lines(text);
  for (size_t i = 0; i < all.size(); ++i) {
    const std::vector<std::string> w = words(all[i]);
    if (w.empty()) continue;
    if (w.size() > 1) {
      *error = line_error(i + 1, "bad host name '" + all[i] + "'");
      return false;
    }
    const std::string why = tally.add(w[0], 1);
    if (!why.empty()) {
      *error = line_error(i + 1, why);
      return false;
    }
  }
  return tally.finish(out, error);
}

bool parse_mcpu_hosts(const std::string& text, std::vector<HostSlots>* out,
                      std::string* error) {
  HostTally tally;
  const std::vector<std::string> w = words(text);
  for (size_t i = 0; i < w.size(); i += 2) {
    // Reached only with an odd count of words: "a 4 b" has three, and at i = 2 nothing follows
    // "b".
    if (i + 1 == w.size()) {
      *error = "host '" + w[i] + "' has no slot count";
      return false;
    }
    int slots = 0;
    if (!positive(w[i + 1], &slots)) {
      *error = "slot count of '" + w[i] + "' is not a positive integer: '" + w[i + 1] + "'";
      return false;
    }
    const std::string why = tally.add(w[i], slots);
    if (!why.empty()) {
      *error = why;
      return false;
    }
  }
  return tally.finish(out, error);
}

bool parse_pe_hostfile(const std::string& text, std::vector<HostSlots>* out,
                       std::string* error) {
  HostTally tally;
  const std::vector<std::string> all = lines(text);
  for (size_t i = 0; i < all.size(); ++i) {
    const std::vector<std::string> w = words(all[i]);
    if (w.empty()) continue;
    // Only the first two words are read, so whatever follows them on the line is accepted as it
    // stands.
    if (w.size() < 2) {
      *error = line_error(i + 1, "host '" + w[0] + "' has no slot count");
      return false;
    }
    int slots = 0;
    if (!positive(w[1], &slots)) {
      *error = line_error(
          i + 1, "slot count of '" + w[0] + "' is not a positive integer: '" + w[1] + "'");
      return false;
    }
    const std::string why = tally.add(w[0], slots);
    if (!why.empty()) {
      *error = line_error(i + 1, why);
      return false;
    }
  }
  return tally.finish(out, error);
}

bool read_batch_allocation(const EnvMap& env, const ReadFile& read_file,
                           BatchAllocation* out, std::string* error) {
  using Parser = bool (*)(const std::string&, std::vector<HostSlots>*, std::string*);
  struct Source {
    const char* variable;
    bool names_a_file;
    Parser parse;
  };
  // mpiexec's order of looking; LSF's file lists every slot, where its
  // variable is a summary of the same allocation.
  static const Source kSources[] = {
      {"LSB_DJOB_HOSTFILE", true, parse_slot_per_line},
      {"LSB_MCPU_HOSTS", false, parse_mcpu_hosts},
      {"PE_HOSTFILE", true, parse_pe_hostfile},
      {"PBS_NODEFILE", true, parse_slot_per_line},
  };
  *out = BatchAllocation();
  // The order of the table is the order of precedence, and the loop ends at the first variable
  // with a value, whether reading it succeeds or fails.
  for (const Source& s : kSources) {
    const std::string* value = env_get(env, s.variable);
    if (value == nullptr || value->empty()) continue;
    std::string why;
    if (!s.names_a_file) {
      if (!s.parse(*value, &out->hosts, &why)) {
        *error = std::string(s.variable) + "='" + *value + "': " + why;
        return false;
      }
    } else {
      std::string text;
      if (!read_file(*value, &text, &why)) {
        *error = std::string(s.variable) + " " + *value + ": cannot read: " + why;
        return false;
      }
      if (!s.parse(text, &out->hosts, &why)) {
        // "line 3: ..." reads "PE_HOSTFILE /x line 3: ..."
        *error = std::string(s.variable) + " " + *value + (why.rfind("line ", 0) == 0 ? " " : ": ") + why;
        return false;
      }
    }
    // Set only after the parser succeeded. On failure out keeps an empty source and no hosts,
    // since a parser writes its list only at its very end.
    out->source = s.variable;
    return true;
  }
  // Being outside a batch job is no error: the result is true, and the empty source tells the
  // caller so.
  return true;
}

}  // namespace zr
