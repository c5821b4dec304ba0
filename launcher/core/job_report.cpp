#include "job_report.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>

namespace zr {

namespace {

using nlohmann::json;

template <typename T>
json or_null(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t k = write(fd, data.data() + done, data.size() - done);
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(k);
  }
  return true;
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
                     {"finalized", r.finalized}});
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

bool write_report(const std::string& path, const JobReport& report) {
  const std::string text = report_json(report);
  // A reader never sees a half-written report: write beside it, then rename.
  static std::atomic<unsigned> serial{0};
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temp = path + ".tmp." + std::to_string(getpid()) + "." +
           std::to_string(serial++);
    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  bool ok = write_all(fd, text);
  int saved = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    unlink(temp.c_str());
    errno = saved;
  }
  return ok;
}

}  // namespace zr
