#include "job_report.hpp"

#include <nlohmann/json.hpp>

namespace zr {

namespace {

using nlohmann::json;

template <typename T>
json or_null(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

}  // namespace

std::string report_json(const JobReport& report) {
  json ranks = json::array();
  for (const RankReport& r : report.ranks) {
    ranks.push_back({{"rank", r.rank},
                     {"host", r.host},
                     {"pid", r.pid},
                     {"exit_code", or_null(r.exit_code)},
                     {"signal", or_null(r.signal)},
                     {"finalized", r.finalized},
                     {"appnum", r.appnum},
                     {"cpus", r.cpus.empty() ? json(nullptr) : json(r.cpus)}});
  }
  const json doc = {
      {"np", report.np},
      {"id", report.id},
      {"launcher", report.launcher},
      {"command", report.command},
      {"hosts", report.hosts},
      {"exit_status", report.exit_status},
      {"outcome", report.outcome},
      {"times",
       {{"spawn_done", or_null(report.spawn_done)},
        {"all_hellos_in", or_null(report.all_hellos_in)},
        {"tables_sent", or_null(report.tables_sent)},
        {"last_finalize", or_null(report.last_finalize)},
        {"job_end", or_null(report.job_end)}}},
      {"ranks", ranks},
  };
  // Program arguments are arbitrary bytes; a report must still come out.
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace zr
