// Command line of zavare_run.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "cpu_binding.hpp"
#include "cpu_counts.hpp"
#include "env_map.hpp"
#include "host_list.hpp"
#include "launcher_choice.hpp"
#include "placement.hpp"
#include "ppr_mapping.hpp"
#include "read_file.hpp"
#include "slurm_allocation.hpp"
#include "stdin_target.hpp"

namespace zr {

enum class EnvExport { kAll, kNone, kList };
// One program of a job: zavare_run [opts] -n 2 prog1 args : -n 6 prog2 args.
// Its index among the parts is its ranks' application number.
struct AppPart {
  int32_t np = 0;
  std::vector<std::string> command;
  // NAME=VALUE given after its ':' (-x), on top of the job's env_pass.
  std::vector<std::string> env_pass;
  std::string wdir;  // its --wdir; empty: the job's
  std::string hosts;  // its --hosts LIST; empty: the job's hosts
};

struct Options {
  // -n, --np, -np; in an allocation SLURM_NTASKS, or its slots
  int32_t np = 0;
  // -H, --hosts, --host or --hostfile; with the slurm launcher the
  // allocation's nodes, slots = their tasks; else a PBS, LSF or Grid
  // Engine allocation's hosts. Empty: all on this host.
  std::vector<HostSlots> hosts;
  std::string rsh = "ssh";         // --rsh CMD (split on blanks into words)
  std::string bind;                // --bind ADDR; empty: the launcher chooses
  int32_t rank_timeout = -1;       // --rank-timeout S (>= 0); -1: the launcher chooses
  int32_t id = 0;                  // --id N (non-zero); 0: the launcher chooses
  bool debugger_tables = false;    // --debugger-tables
  bool aggregation = false;        // --aggregation
  double linger = -1;              // --linger S (>= 0); -1: not set
  // --timeout S, --walltime S, or else MPIEXEC_TIMEOUT (> 0); -1: no limit.
  double walltime = -1;
  std::string report;              // --report FILE
  int32_t max_addrlen = 64 * 1024; // --max-addrlen BYTES
  bool external_ranks = false;     // --external-ranks: start no program
  // -x NAME / -x NAME=VALUE: NAME=VALUE for every rank, local or remote, in
  // the order first given (a repeated NAME takes the later value). -x NAME
  // of a NAME unset in zavare_run's environment passes nothing.
  std::vector<std::string> env_pass;
  // --env: which of zavare_run's environment ranks on other hosts get
  // (ranks on this host start from all of it whatever this says).
  EnvExport env_export = EnvExport::kAll;
  std::vector<std::string> env_list;  // --env NAME,...: these names only
  bool verbose = false;               // -v, --verbose
  bool tag_output = false;         // --tag-output: prefix lines with the rank
  bool tag_host = false;           // --tag-output=host: and the host
  bool timestamp_output = false;   // --timestamp-output
  std::string output_filename;     // --output-filename DIR, as given
  // --buffered: ranks' standard output is a pipe; -u, --unbuffered (the
  // default): a pseudo-terminal. The later of the two wins.
  bool buffered_output = false;
  // Where output goes and parts come from (core/output_words).
  bool merge_stderr = false;       // --merge-stderr-to-stdout
  bool output_files_only = false;  // --output-files-only DIR: --output-filename, not shown
  std::string stdout_pattern;      // -outfile-pattern P
  std::string stderr_pattern;      // -errfile-pattern P
  std::string app_file;            // --app FILE, -configfile FILE: the parts
  std::string iface;               // -iface NAME: listen on its IPv4 address
  std::string agent;               // --agent PATH (absolute); empty: next to zavare_run
  int32_t stdin_rank = 0;          // --stdin R, or kStdinAll / kStdinNone
  std::string wdir;                // --wdir DIR, as given; empty: zavare_run's own
  // --launcher: kSlurm, kLocal or kRsh, or kAuto when the host list decides
  // (settle_launcher: rsh when any host is another host, local otherwise).
  Launcher launcher = Launcher::kAuto;
  SlurmAllocation allocation;      // filled when launcher is kSlurm
  // The batch system's variable `hosts` came from (PBS_NODEFILE,
  // LSB_DJOB_HOSTFILE, LSB_MCPU_HOSTS, PE_HOSTFILE); empty otherwise.
  std::string batch_source;
  bool oversubscribe = false;      // --oversubscribe: more ranks than slots
  bool pmi = true;                 // PMI_FD/PMI_RANK/PMI_SIZE; --no-pmi: false
  bool pmix = true;                // a PMIx server on every host (--mpi)
  bool pmix_asked = false;         // --mpi pmix: refused where there is no PMIx
  std::vector<std::string> command;  // the program and its arguments (the first part's)
  // --map-by slot|node and --ppn N (0: the host list's slots decide).
  Mapping mapping;
  // Every part in order, the first one included; np is their sum. Empty
  // with --external-ranks.
  std::vector<AppPart> parts;
  // When a part gives --hosts: each part's hosts (the job's for the
  // others), and `hosts` is then all of them (core/part_placement).
  std::vector<std::vector<HostSlots>> part_hosts;
  // --bind-to and --cpus-per-rank (objects of that kind per rank; alone it
  // binds to cores); --oversubscribe lets ranks share them.
  BindTo bind_to = BindTo::kNone;
  int32_t cpus_per_rank = 1;
  bool report_bindings = false;    // --report-bindings
  // --map-by ppr:N:OBJECT (per_object 0: not given); it sets mapping.ppn,
  // and, bound to its object, ranks_per_object (N ranks share each).
  Ppr ppr;
  int32_t ranks_per_object = 0;
  std::string rankfile;                 // --rankfile FILE, as given
  std::vector<std::string> rank_slots;  // per rank, its rank file slot= ("": unbound)
  bool use_hwthread_cpus = false;       // --use-hwthread-cpus
  bool display_map = false;             // --display-map
};

struct ParseResult {
  // -1: run the job with `options`. Otherwise exit at once with this status
  // after printing `out` on standard output and `err` on standard error.
  int exit_status = -1;
  Options options;
  std::string out;
  std::string err;
};

// Parses argv getopt_long style; options stop at the first non-option (the
// program). Reads the --hostfile through `read_file`; `env` is zavare_run's
// environment (-x NAME, the Slurm allocation). Errors name the option and
// end in a usage hint; --help and --version print to `out` and exit 0.
// `count_cpus` counts this host's CPUs, asked only when a ppr mapping or
// a missing -n needs them; without it they are unknown.
ParseResult parse_options(int argc, char** argv, const EnvMap& env, const ReadFile& read_file,
                          const CountCpus& count_cpus = nullptr);

// Refuses a job whose ranks on one host need more descriptors than the hard
// limit `hard_limit` allows, before anything sized by the job is allocated.
// Returns the message (without the program's name), or "". The advice to
// raise the limit is given only when `nr_open` (the system's ceiling for
// any process, /proc/sys/fs/nr_open; -1 when unknown) allows it.
std::string check_descriptor_budget(const Options& options, int64_t hard_limit,
                                    int64_t nr_open = -1);

// The ranks' time limit when --rank-timeout is not given: long enough for the
// last rank of a job this size to start and say hello after the first.
int32_t default_timeout(int32_t np, bool multi_host);

}  // namespace zr
