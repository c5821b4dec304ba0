#include "single_dash_words.hpp"

#include <string.h>

#include <algorithm>

namespace zr {

namespace {

// mpiexec's and mpirun's words that are not simply a long option with one
// dash missing.
struct Alias {
  const char* word;     // without its dash
  int values;           // words that follow it
  const char* becomes;  // what it is here
  const char* fixed;    // the value it implies, or nullptr
};
const Alias kAliases[] = {
    // NAME VALUE, or NAME=VALUE as one word
    {"genv", 2, "-x", nullptr},
    {"env", 2, "-x", nullptr},
    {"genvall", 0, "--env", "all"},
    {"envall", 0, "--env", "all"},
    {"genvnone", 0, "--env", "none"},
    {"envnone", 0, "--env", "none"},
    {"genvlist", 1, "--env", nullptr},
    {"envlist", 1, "--env", nullptr},
    {"machinefile", 1, "--hostfile", nullptr},
    {"wd", 1, "--wdir", nullptr},
    {"N", 1, "--ppn", nullptr},  // mpirun's ranks per node
    {"launcher-exec", 1, "--rsh", nullptr},
    {"bootstrap-exec", 1, "--rsh", nullptr},
    {"l", 0, "--tag-output", nullptr},
    {"prepend-rank", 0, "--tag-output", nullptr},
};

// Other launchers' words zavare_run has no counterpart for: naming whose
// they are says more than the option whose spelling happens to be nearest.
struct Foreign {
  const char* word;  // without its dashes
  const char* whose;
};
const Foreign kForeign[] = {
    {"display-allocation", "mpirun's"},
};

// Hydra's ways of starting processes that are one of ours, and ours as
// they are; nullptr for the rest (lsf, sge, pbs, manual...).
const char* launcher_of_hydra(const std::string& way) {
  if (way == "ssh" || way == "rsh") return "rsh";
  if (way == "fork" || way == "local") return "local";
  if (way == "slurm") return "slurm";
  if (way == "auto") return "auto";
  return nullptr;
}

bool starts_with(const std::string& s, const char* prefix) {
  return s.compare(0, strlen(prefix), prefix) == 0;
}

const option* exact_long(const std::string& name, const option* longs) {
  for (const option* o = longs; o->name != nullptr; ++o) {
    if (name == o->name) return o;
  }
  return nullptr;
}

// getopt_long's own lookup: the exact name, else the only one it begins.
const option* long_by_prefix(const std::string& name, const option* longs) {
  if (const option* o = exact_long(name, longs)) return o;
  const option* found = nullptr;
  for (const option* o = longs; o->name != nullptr; ++o) {
    if (!name.empty() && strncmp(o->name, name.c_str(), name.size()) == 0) {
      if (found != nullptr) return nullptr;
      found = o;
    }
  }
  return found;
}

// 0: not a short option; 1: takes no value; 2: takes one.
int short_kind(char c, const char* shorts) {
  if (c == ':' || c == '+' || c == '-') return 0;
  const char* at = strchr(shorts, c);
  if (c == '\0' || at == nullptr) return 0;
  return at[1] == ':' ? 2 : 1;
}

enum class Cluster { kNot, kWhole, kNeedsNext };

// "-vn4", "-Ha,b", "-x NAME": short options, the last of which may take
// the rest of the word or the next one. A number's option followed by a
// letter ("-nproc") is a misspelt word, not a value.
Cluster short_cluster(const std::string& word, const char* shorts) {
  for (size_t i = 1; i < word.size(); ++i) {
    const int kind = short_kind(word[i], shorts);
    if (kind == 0) return Cluster::kNot;
    if (kind == 2) {
      if (i + 1 == word.size()) return Cluster::kNeedsNext;
      const char next = word[i + 1];
      if (word[i] == 'n' && !(next >= '0' && next <= '9')) return Cluster::kNot;
      return Cluster::kWhole;
    }
  }
  return Cluster::kWhole;
}

size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

size_t common_prefix(const std::string& a, const char* b) {
  size_t n = 0;
  while (n < a.size() && b[n] != '\0' && a[n] == b[n]) ++n;
  return n;
}

}  // namespace

// A shared start of two letters or more says more than the edit distance
// ("-nprocs" means --np, not --ppn): the longest shared start wins,
// then the smallest distance. A name that shares no start and differs in
// more than two letters, or in half of them, is no one's typo: "".
std::string closest_long_option(const std::string& word, const option* longs) {
  std::string best;
  size_t best_prefix = 0, best_distance = 0;
  for (const option* o = longs; o->name != nullptr; ++o) {
    size_t prefix = common_prefix(word, o->name);
    if (prefix < 2) prefix = 0;
    const size_t d = edit_distance(word, o->name);
    if (best.empty() || prefix > best_prefix || (prefix == best_prefix && d < best_distance)) {
      best = o->name;
      best_prefix = prefix;
      best_distance = d;
    }
  }
  const bool close = best_prefix > 0 || (best_distance <= 2 && 2 * best_distance < word.size());
  return close ? best : "";
}

std::string rewrite_single_dash_words(const std::vector<std::string>& args, const option* longs,
                                      const char* shorts, std::vector<std::string>* out) {
  out->clear();
  size_t i = 0;
  if (!args.empty()) out->push_back(args[i++]);
  auto copy_next = [&](size_t n) {
    for (size_t k = 0; k < n && i < args.size(); ++k) out->push_back(args[i++]);
  };
  while (i < args.size()) {
    const std::string& word = args[i];
    if (word == "--" || word.size() < 2 || word[0] != '-') break;  // options end here
    // mpirun's MCA parameters reach its ranks as OMPI_MCA_ variables; going
    // through -x keeps one path, and one set of checks, for every variable.
    if (word == "-mca" || word == "--mca") {
      if (i + 2 >= args.size()) return "option '" + word + "' requires a name and a value";
      out->push_back("-x");
      out->push_back("OMPI_MCA_" + args[i + 1] + "=" + args[i + 2]);
      i += 3;
      continue;
    }
    const size_t eq = word.find('=');
    const std::string head = word.substr(0, eq);
    const std::string bare = head.substr(std::min(head.find_first_not_of('-'), head.size()));
    for (const Foreign& f : kForeign) {
      if (bare == f.word) return head + " (" + f.whose + ") is not supported";
    }
    if (head == "-launcher" || head == "-bootstrap" || head == "--bootstrap") {
      std::string way;
      if (eq != std::string::npos) {
        way = word.substr(eq + 1);
        i += 1;
      } else {
        if (i + 1 >= args.size()) return "option '" + word + "' requires an argument";
        way = args[i + 1];
        i += 2;
      }
      const char* ours = launcher_of_hydra(way);
      if (ours == nullptr) {
        return head + ": '" + way + "' is not supported: not one of ssh, rsh, slurm, fork, local, auto";
      }
      out->push_back("--launcher");
      out->push_back(ours);
      continue;
    }
    // mpirun refuses root without it; zavare_run never does, so container
    // scripts that pass it lose nothing when it is dropped.
    if (word == "--allow-run-as-root" || word == "-allow-run-as-root") {
      ++i;
      continue;
    }
    if (starts_with(word, "--")) {
      const std::string name = word.substr(2, word.find('=') - 2);
      const option* o = long_by_prefix(name, longs);
      const bool value_next =
          o != nullptr && o->has_arg == required_argument && word.find('=') == std::string::npos;
      copy_next(value_next ? 2 : 1);
      continue;
    }
    const std::string name = word.substr(1, word.find('=') - 1);
    // options.cpp reads -np itself, so that its errors say -np.
    if (word == "-np") {
      copy_next(2);
      continue;
    }
    bool handled = false;
    for (const Alias& a : kAliases) {
      if (word.substr(1) != a.word) continue;
      ++i;
      out->push_back(a.becomes);
      if (a.fixed != nullptr) {
        out->push_back(a.fixed);
      } else if (a.values == 2 && i < args.size() && args[i].find('=') != std::string::npos) {
        out->push_back(args[i++]);
      } else if (a.values == 2) {
        if (i + 1 >= args.size()) {
          return "option '" + word + "' requires a name and a value";
        }
        out->push_back(args[i] + "=" + args[i + 1]);
        i += 2;
      } else if (a.values == 1) {
        if (i >= args.size()) return "option '" + word + "' requires an argument";
        out->push_back(args[i++]);
      }
      handled = true;
      break;
    }
    if (handled) continue;
    if (word.size() > 2) {
      if (const option* o = exact_long(name, longs)) {
        out->push_back("-" + word);
        ++i;
        const bool value_next =
            o->has_arg == required_argument && word.find('=') == std::string::npos;
        copy_next(value_next ? 1 : 0);
        continue;
      }
    }
    switch (short_cluster(word, shorts)) {
      case Cluster::kWhole:
        copy_next(1);
        continue;
      case Cluster::kNeedsNext:
        copy_next(2);
        continue;
      case Cluster::kNot:
        break;
    }
    const std::string closest = closest_long_option(name, longs);
    if (closest.empty()) return "unrecognized option '" + word + "'";
    return "unrecognized option '" + word + "'; did you mean '--" + closest + "'?";
  }
  copy_next(args.size() - i);
  return "";
}

}  // namespace zr
