#include "report_reader.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "text_file.hpp"

namespace zt {

nlohmann::json read_report(const std::string& path) {
  std::string text;
  if (!read_text(path, &text)) {
    ADD_FAILURE() << "no report at " << path;
    return nullptr;
  }
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) {
    ADD_FAILURE() << "the report at " << path << " is not JSON";
    return nullptr;
  }
  return doc;
}

std::vector<ProcId> report_processes(const nlohmann::json& report, const Subprocess& run) {
  std::vector<ProcId> out;
  if (!report.is_object() || !report.contains("ranks")) return out;
  for (const auto& r : report["ranks"]) {
    ProcId p;
    p.pid = r.value("pid", 0);
    p.start_min = run.start_ticks();
    p.start_max = run.end_ticks();
    if (p.pid > 0) out.push_back(p);
  }
  return out;
}

std::string this_host() {
  char buf[256] = "";
  gethostname(buf, sizeof buf);
  buf[sizeof buf - 1] = '\0';
  return buf;
}

}  // namespace zt
