#include "slurm_allocation.hpp"

#include <charconv>
#include <limits>

namespace zr {

namespace {

bool parse_count(const std::string& text, uint64_t* out) {
  if (text.empty() || text.size() > 18) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::string too_many() {
  return "more than " + std::to_string(kMaxAllocationNodes) + " host names";
}

// The inside of one bracket group: "01-04,07".
bool expand_ranges(const std::string& inside, std::vector<std::string>* out,
                   std::string* error) {
  size_t start = 0;
  for (;;) {
    const size_t comma = inside.find(',', start);
    const std::string range =
        inside.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const size_t dash = range.find('-');
    const std::string lo_text = range.substr(0, dash);
    const std::string hi_text = dash == std::string::npos ? lo_text : range.substr(dash + 1);
    uint64_t lo = 0, hi = 0;
    if (!parse_count(lo_text, &lo) || !parse_count(hi_text, &hi)) {
      *error = "bad range '" + range + "'";
      return false;
    }
    if (hi < lo) {
      *error = "range '" + range + "' runs backwards";
      return false;
    }
    if (hi - lo >= kMaxAllocationNodes - out->size()) {
      *error = too_many();
      return false;
    }
    const size_t width = lo_text.size();
    for (uint64_t v = lo; v <= hi; ++v) {
      std::string digits = std::to_string(v);
      if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
      out->push_back(std::move(digits));
    }
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// One name with its bracket groups: "rack[1-2]-n[01-02]".
bool expand_name(const std::string& item, std::vector<std::string>* out,
                 std::string* error) {
  std::vector<std::string> names{""};
  size_t pos = 0;
  while (pos < item.size()) {
    const size_t open = item.find('[', pos);
    const std::string literal = item.substr(pos, open == std::string::npos ? std::string::npos : open - pos);
    if (literal.find(']') != std::string::npos) {
      *error = "']' without '[' in '" + item + "'";
      return false;
    }
    for (std::string& n : names) n += literal;
    if (open == std::string::npos) break;
    const size_t close = item.find(']', open);
    if (close == std::string::npos) {
      *error = "unclosed '[' in '" + item + "'";
      return false;
    }
    const std::string inside = item.substr(open + 1, close - open - 1);
    if (inside.find('[') != std::string::npos) {
      *error = "nested '[' in '" + item + "'";
      return false;
    }
    std::vector<std::string> values;
    if (!expand_ranges(inside, &values, error)) {
      *error += " in '" + item + "'";
      return false;
    }
    if (names.size() > (kMaxAllocationNodes - out->size()) / values.size()) {
      *error = too_many();
      return false;
    }
    std::vector<std::string> product;
    product.reserve(names.size() * values.size());
    for (const std::string& n : names) {
      for (const std::string& v : values) product.push_back(n + v);
    }
    names = std::move(product);
    pos = close + 1;
  }
  if (names.size() > kMaxAllocationNodes - out->size()) {
    *error = too_many();
    return false;
  }
  for (std::string& n : names) {
    const std::string problem = host_name_problem(n);
    if (!problem.empty()) {
      *error = problem;
      return false;
    }
    out->push_back(std::move(n));
  }
  return true;
}

}  // namespace

bool expand_hostlist(const std::string& text, std::vector<std::string>* out,
                     std::string* error) {
  std::vector<std::string> names;
  size_t start = 0;
  int depth = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    const char c = i < text.size() ? text[i] : ',';
    if (c == '[') ++depth;
    if (c == ']') --depth;
    if (c != ',' || (depth > 0 && i < text.size())) continue;
    const std::string item = text.substr(start, i - start);
    if (item.empty()) {
      *error = "empty entry in '" + text + "'";
      return false;
    }
    if (!expand_name(item, &names, error)) return false;
    start = i + 1;
  }
  *out = std::move(names);
  return true;
}

bool parse_tasks_per_node(const std::string& text, std::vector<int32_t>* out,
                          std::string* error) {
  std::vector<int32_t> counts;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string item =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    std::string tasks_text = item;
    uint64_t repeat = 1;
    const size_t paren = item.find('(');
    if (paren != std::string::npos) {
      tasks_text = item.substr(0, paren);
      const bool framed = item.size() > paren + 3 && item.compare(paren, 2, "(x") == 0 &&
                          item.back() == ')';
      if (!framed ||
          !parse_count(item.substr(paren + 2, item.size() - paren - 3), &repeat) ||
          repeat == 0) {
        *error = "bad entry '" + item + "'";
        return false;
      }
    }
    uint64_t tasks = 0;
    if (!parse_count(tasks_text, &tasks) || tasks == 0 ||
        tasks > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      *error = "bad entry '" + item + "'";
      return false;
    }
    if (repeat > kMaxAllocationNodes - counts.size()) {
      *error = "more than " + std::to_string(kMaxAllocationNodes) + " nodes";
      return false;
    }
    counts.insert(counts.end(), repeat, static_cast<int32_t>(tasks));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  *out = std::move(counts);
  return true;
}

namespace {

const std::string* first_set(const EnvMap& env, std::initializer_list<const char*> names,
                             const char** which) {
  for (const char* name : names) {
    const std::string* v = env_get(env, name);
    if (v != nullptr && !v->empty()) {
      *which = name;
      return v;
    }
  }
  return nullptr;
}

}  // namespace

bool in_slurm_allocation(const EnvMap& env) {
  const char* which = nullptr;
  return first_set(env, {"SLURM_JOB_ID", "SLURM_JOBID"}, &which) != nullptr &&
         first_set(env, {"SLURM_JOB_NODELIST", "SLURM_NODELIST"}, &which) != nullptr;
}

bool read_slurm_allocation(const EnvMap& env, SlurmAllocation* out,
                           std::string* error) {
  const char* id_name = nullptr;
  const char* list_name = nullptr;
  const std::string* id = first_set(env, {"SLURM_JOB_ID", "SLURM_JOBID"}, &id_name);
  const std::string* list = first_set(env, {"SLURM_JOB_NODELIST", "SLURM_NODELIST"}, &list_name);
  if (id == nullptr || list == nullptr) {
    *error = "not inside a Slurm allocation (SLURM_JOB_ID or SLURM_JOB_NODELIST is not set)";
    return false;
  }
  auto bad = [&](const std::string& name, const std::string& value, const std::string& why) {
    *error = name + "='" + value + "': " + why;
    return false;
  };
  SlurmAllocation a;
  a.job_id = *id;
  a.node_list = *list;
  std::vector<std::string> names;
  std::string why;
  if (!expand_hostlist(*list, &names, &why)) return bad(list_name, *list, why);
  std::vector<int32_t> tasks(names.size(), 1);
  const char* tasks_name = nullptr;
  if (const std::string* t = first_set(env, {"SLURM_TASKS_PER_NODE"}, &tasks_name)) {
    if (!parse_tasks_per_node(*t, &tasks, &why)) return bad(tasks_name, *t, why);
    if (tasks.size() != names.size()) {
      return bad(tasks_name, *t,
                 "counts " + std::to_string(tasks.size()) + " nodes, " + list_name + "='" +
                     *list + "' has " + std::to_string(names.size()));
    }
  }
  const char* ntasks_name = nullptr;
  if (const std::string* n = first_set(env, {"SLURM_NTASKS", "SLURM_NPROCS"}, &ntasks_name)) {
    uint64_t v = 0;
    if (!parse_count(*n, &v) || v == 0 ||
        v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      return bad(ntasks_name, *n, "not a positive number of tasks");
    }
    a.ntasks = static_cast<int32_t>(v);
  }
  for (size_t i = 0; i < names.size(); ++i) a.nodes.push_back({std::move(names[i]), tasks[i]});
  *out = std::move(a);
  return true;
}

std::string rename_nodes(const std::vector<std::string>& names, SlurmAllocation* allocation) {
  if (names.size() != allocation->nodes.size()) {
    return "scontrol expands the node list '" + allocation->node_list + "' to " +
           std::to_string(names.size()) + " nodes, the allocation's variables count " +
           std::to_string(allocation->nodes.size());
  }
  for (size_t i = 0; i < names.size(); ++i) allocation->nodes[i].host = names[i];
  return "";
}

}  // namespace zr
