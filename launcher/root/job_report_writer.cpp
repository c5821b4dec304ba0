#include "job_report_writer.hpp"

#include <errno.h>
#include <string.h>
#include <sys/wait.h>

#include "whole_file.hpp"

namespace zr {

JobReport make_job_report(const Options& opt, const LaunchPlan& plan, Launcher launcher,
                          int exit_status, const std::string& outcome, const JobTimes& times,
                          const JobEnd& end, const std::vector<std::string>& rank_cpus,
                          const SpawnBook* spawns) {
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
  // A spawn that never started has no process in the job.
  for (int32_t k = 1; spawns != nullptr && k <= spawns->spawns(); ++k) {
    const auto [first, past] = spawns->ids_of(k);
    if (past > end.processes()) continue;
    SpawnReport s;
    s.spawn = k;
    s.nspace = spawns->nspace_of(k);
    s.parent = spawns->parent_of(k);
    for (int32_t id = first; id < past; ++id) {
      RankReport p;
      p.rank = id - first;
      p.host = static_cast<size_t>(id) < plan.placement.rank_host.size() ? plan.host_label(plan.placement.rank_host[static_cast<size_t>(id)]) : "";
      p.pid = end.rank_pid(id);
      if (const std::optional<int> status = end.rank_status(id)) {
        if (WIFEXITED(*status)) p.exit_code = WEXITSTATUS(*status);
        if (WIFSIGNALED(*status)) p.signal = WTERMSIG(*status);
      }
      p.connected = end.has_connected(id);
      p.finalized = end.has_finalized(id);
      p.appnum = spawns->app_of(id);
      s.processes.push_back(p);
    }
    r.spawns.push_back(std::move(s));
  }
  return r;
}

std::string write_job_report(const Options& opt, const JobReport& report) {
  if (opt.report.empty() || replace_whole_file(opt.report, report_json(report))) return "";
  return "zavare_run: cannot write report " + opt.report + ": " + strerror(errno);
}

}  // namespace zr
