#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <exception>
#include <limits>
#include <string>

#include "bootstrap.hpp"
#include "cpu_counts_here.hpp"
#include "cpu_topology.hpp"
#include "interface_address.hpp"
#include "job.hpp"
#include "options.hpp"
#include "pmix_service.hpp"
#include "rank_spawner.hpp"
#include "report_path.hpp"
#include "whole_file.hpp"

namespace {

// Input that parses but cannot work is refused before anything starts (and
// before anything sized by the job is allocated), as a bad command line is.
std::string refusal(const zr::Options& options) {
  rlimit lim;
  int64_t hard = std::numeric_limits<int64_t>::max();
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_max != RLIM_INFINITY) {
    hard = static_cast<int64_t>(lim.rlim_max);
  }
  // The ceiling no hard limit may pass, not even root's.
  int64_t nr_open = -1;
  std::string text, error;
  if (zr::read_whole_file("/proc/sys/fs/nr_open", &text, &error)) {
    nr_open = strtoll(text.c_str(), nullptr, 10);
    if (nr_open <= 0) nr_open = -1;
  }
  std::string why = zr::check_descriptor_budget(options, hard, nr_open);
  if (why.empty() && !options.report.empty()) why = zr::check_report_path(options.report);
  return why;
}

// What the options ask of a library this build was made without (found
// missing when it was configured), or "".
std::string missing_library(const zr::Options& options) {
  if (options.pmix_asked && !zr::PmixService::available()) {
    return "--mpi pmix: this zavare_run was built without PMIx (libpmix); only --mpi pmi1 or none "
           "can be served";
  }
  for (const std::string& slot : options.rank_slots) {
    if (!slot.empty() && !zr::topology_available()) {
      return "--rankfile: this zavare_run was built without hwloc; slot= cannot be served";
    }
  }
  if (options.bind_to != zr::BindTo::kNone && !zr::topology_available()) {
    return std::string("--bind-to ") + zr::bind_to_name(options.bind_to) +
           ": this zavare_run was built without hwloc; only --bind-to none can be served";
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  zr::ParseResult parsed =
      zr::parse_options(argc, argv, zr::env_map(environ), zr::read_whole_file, zr::count_cpus_here);
  if (parsed.exit_status >= 0) {
    fputs(parsed.out.c_str(), stdout);
    fputs(parsed.err.c_str(), stderr);
    return parsed.exit_status;
  }
  // Offered by default, PMIx is left out quietly where it was not built in.
  if (!zr::PmixService::available()) parsed.options.pmix = false;
  std::string why = missing_library(parsed.options);
  // -iface is --bind with the interface's address, found on this host.
  if (why.empty() && !parsed.options.iface.empty()) {
    why = zr::interface_ipv4(parsed.options.iface, &parsed.options.bind);
  }
  if (why.empty()) why = zr::settle_hosts(&parsed.options);
  if (why.empty()) why = refusal(parsed.options);
  if (!why.empty()) {
    fprintf(stderr, "zavare_run: %s\n", why.c_str());
    return 2;
  }
  // Before anything else opens descriptors: the ranks' (PMI_FD among
  // them) get the same low numbers as on the agents' hosts.
  zr::reserve_spawn_slots();
  try {
    return zr::run_job(parsed.options);
  } catch (const std::exception& e) {
    fprintf(stderr, "zavare_run: %s\n", e.what());
    return 1;
  }
}
