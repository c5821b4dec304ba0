#include "job_report_writer.hpp"

#include <errno.h>
#include <string.h>
#include <sys/wait.h>

#include "whole_file.hpp"

namespace zr {

JobReport make_job_report(const Options& opt, const LaunchPlan& plan, Launcher launcher,
                          int exit_status, const std::string& outcome, const JobTimes& times,
                          const JobEnd& end, const std::vector<std::string>& rank_cpus) {
  JobReport r;
  r.np = opt.np;
  r.id = plan.id;
  r.launcher = launcher_name(launcher);
  r.command = opt.command;
  for (size_t h = 0; h < plan.placement.host_names.size(); ++h) {
    r.hosts.push_back(plan.host_label(static_cast<int>(h)));
  }
  r.exit_status = exit_status;
  r.outcome = outcome;
  r.spawn_done = times.spawned;
  r.all_hellos_in = times.hellos;
  r.tables_sent = times.tables;
  r.last_finalize = times.last_finalize;
  r.job_end = times.end;
  for (int32_t rank = 0; rank < opt.np; ++rank) {
    RankReport rr;
    rr.rank = rank;
    rr.host = plan.rank_host(rank);
    rr.pid = end.rank_pid(rank);
    if (const std::optional<int> status = end.rank_status(rank)) {
      if (WIFEXITED(*status)) rr.exit_code = WEXITSTATUS(*status);
      if (WIFSIGNALED(*status)) rr.signal = WTERMSIG(*status);
    }
    rr.connected = end.has_connected(rank);
    rr.finalized = end.has_finalized(rank);
    rr.appnum = plan.rank_app(rank);
    if (static_cast<size_t>(rank) < rank_cpus.size()) rr.cpus = rank_cpus[static_cast<size_t>(rank)];
    r.ranks.push_back(rr);
  }
  return r;
}

std::string write_job_report(const Options& opt, const JobReport& report) {
  if (opt.report.empty() || replace_whole_file(opt.report, report_json(report))) return "";
  return "zavare_run: cannot write report " + opt.report + ": " + strerror(errno);
}

}  // namespace zr
