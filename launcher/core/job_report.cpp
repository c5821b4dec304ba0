#include "job_report.hpp"

#include <type_traits>

#include "json_text.hpp"

namespace zr {

namespace {

template <typename T>
std::string or_null(const std::optional<T>& v) {
  if (!v) return "null";
  if constexpr (std::is_floating_point_v<T>) {
    return json_number(*v);
  } else {
    return std::to_string(*v);
  }
}

std::string string_list(const std::vector<std::string>& items, const std::string& indent) {
  if (items.empty()) return "[]";
  std::string out = "[\n";
  for (size_t i = 0; i < items.size(); ++i) {
    out += indent + "  " + json_string(items[i]) + (i + 1 < items.size() ? ",\n" : "\n");
  }
  return out + indent + "]";
}

const char* boolean(bool b) { return b ? "true" : "false"; }

}  // namespace

static std::string rank_list(const std::vector<RankReport>& ranks, const std::string& indent) {
  std::string out = "[";
  for (size_t i = 0; i < ranks.size(); ++i) {
    const RankReport& r = ranks[i];
    out += i == 0 ? "\n" : ",\n";
    out += indent + "  {\"rank\": " + std::to_string(r.rank) + ", \"host\": " + json_string(r.host) +
           ", \"pid\": " + std::to_string(r.pid) + ", \"exit_code\": " + or_null(r.exit_code) +
           ", \"signal\": " + or_null(r.signal) + ", \"connected\": " + boolean(r.connected) +
           ", \"finalized\": " + boolean(r.finalized) + ", \"appnum\": " +
           std::to_string(r.appnum) + ", \"cpus\": " + (r.cpus.empty() ? "null" : json_string(r.cpus)) +
           "}";
  }
  return out + (ranks.empty() ? "]" : "\n" + indent + "]");
}

std::string report_json(const JobReport& report) {
  std::string out = "{\n";
  out += "  \"np\": " + std::to_string(report.np) + ",\n";
  out += "  \"id\": " + std::to_string(report.id) + ",\n";
  out += "  \"launcher\": " + json_string(report.launcher) + ",\n";
  out += "  \"command\": " + string_list(report.command, "  ") + ",\n";
  out += "  \"hosts\": " + string_list(report.hosts, "  ") + ",\n";
  out += "  \"exit_status\": " + std::to_string(report.exit_status) + ",\n";
  out += "  \"outcome\": " + json_string(report.outcome) + ",\n";
  out += "  \"times\": {\n";
  out += "    \"spawn_done\": " + or_null(report.spawn_done) + ",\n";
  out += "    \"all_hellos_in\": " + or_null(report.all_hellos_in) + ",\n";
  out += "    \"tables_sent\": " + or_null(report.tables_sent) + ",\n";
  out += "    \"last_finalize\": " + or_null(report.last_finalize) + ",\n";
  out += "    \"job_end\": " + or_null(report.job_end) + "\n";
  out += "  },\n";
  out += "  \"ranks\": " + rank_list(report.ranks, "  ");
  if (!report.spawns.empty()) {
    out += ",\n  \"spawns\": [";
    for (size_t k = 0; k < report.spawns.size(); ++k) {
      const SpawnReport& s = report.spawns[k];
      out += k == 0 ? "\n" : ",\n";
      out += "    {\"spawn\": " + std::to_string(s.spawn) + ", \"namespace\": " + json_string(s.nspace) +
             ", \"parent\": " + std::to_string(s.parent) + ",\n     \"processes\": " +
             rank_list(s.processes, "     ") + "}";
    }
    out += "\n  ]";
  }
  return out + "\n}\n";
}

}  // namespace zr
