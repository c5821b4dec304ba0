/*
 * Turns zavare_run's command line and environment into one Options value, or into an exit status
 * with the text to print. parse_options first collects the options with getopt_long, then settles
 * in turn the hosts, the time limit, the binding, the program parts, the launcher and the number
 * of ranks, as later steps read what earlier ones decided. Small parsers return an empty string
 * for success or the reason for a refusal, and the Parser class turns that reason into the result.
 * File reading and CPU counting come in as callbacks, and the environment as a map. The last two
 * functions work on settled values: one checks the job against the descriptor limit, the other
 * derives a rank timeout from the job's size.
 */
#include "options.hpp"

#include "app_file.hpp"
#include "app_parts.hpp"
#include "batch_allocation.hpp"
#include "descriptor_budget.hpp"
#include "output_words.hpp"
#include "part_placement.hpp"
#include "placement.hpp"
#include "placement_words.hpp"
#include "single_dash_words.hpp"

#include <arpa/inet.h>
#include <getopt.h>
#include <string.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>

namespace zr {

namespace {

// The one description of the command line; the README quotes it.
constexpr char kHelpText[] =
    R"(Usage: zavare_run [OPTION]... [-n N] PROGRAM [ARGUMENT]...
  or:  zavare_run [OPTION]... -n N PROGRAM [ARGUMENT]... : [PART-OPTION]... -n N PROGRAM [ARGUMENT]...
Start N ranks of PROGRAM, serve their start-up, pass their output through
and wait for the job to end. Options end at PROGRAM (or at "--").

  -n, --np N             number of ranks (-np N is the same). Default:
                         the rank file's ranks, else what an allocation
                         gives (see below), else a rank per slot of the
                         host list (or the --ppn or ppr count of each
                         host), else a rank per core of this host (per
                         hardware thread with --use-hwthread-cpus)
  -H, --hosts LIST       place the ranks on these hosts: HOST[:SLOTS],...
                         (--host is the same). Ranks fill each entry's
                         SLOTS (default 1) in turn, starting over at the
                         first entry when every slot is taken. Without
                         a host list every rank runs on this host, or in
                         an allocation on the allocation's hosts.
  -f, --hostfile FILE    the same, one HOST[:SLOTS] or HOST slots=SLOTS
                         [max_slots=MAX] per line; a host given MAX takes
                         no more ranks than MAX, even with --oversubscribe.
                         '#' starts a comment, blank lines are ignored.
                         No host name may begin with '-'.
                         (-machinefile is the same.)
      --launcher WAY     how ranks on other hosts start: auto (default),
                         local, rsh or slurm (see below)
                         (Hydra's -launcher and -bootstrap take ssh or rsh
                         for rsh, fork for local, and slurm)
      --rsh CMD          start the agent of another host with
                         "CMD HOST LINE", LINE being a shell command line
                         (default: ssh); CMD is split at blanks
                         (Hydra's -launcher-exec and -bootstrap-exec)
      --agent PATH       absolute path of zavare_agent on the other hosts
                         (default: next to zavare_run, at the same path)
      --map-by WAY       how ranks are dealt to the hosts: slot (default)
                         fills each entry's SLOTS in turn; node deals
                         one rank to each host in turn (round robin);
                         ppr:N:OBJECT gives every host N ranks per OBJECT
                         (node, package or socket, numa, core, hwthread)
                         of this host, bound to it (see below)
      --ppn N            N ranks per host, whatever SLOTS say (Hydra's
                         -ppn; --npernode and -N, mpirun's words, are
                         the same);
                         with slot mapping each host takes N consecutive
                         ranks
      --oversubscribe    allow more ranks than the allocation has slots,
                         and more ranks than objects to bind them to
      --allow-run-as-root  accepted and ignored: zavare_run runs as root
                         without it (mpirun's word)
      --bind-to WHAT     bind each rank to one object of this kind of its
                         host: none (default), hwthread, core, l3cache,
                         numa or package (-bind-to, srun --cpu-bind)
      --cpus-per-rank N  bind each rank to N such objects (default 1;
                         given alone, N cores; srun --cpus-per-task)
                         (--cpus-per-proc, mpirun's word, is the same)
      --report-bindings  print each rank's host and CPUs, in the form
                         taskset -c takes, on standard error
      --rankfile FILE    place and bind each rank as FILE says, one
                         "rank R=HOST slot=SLOTS" a line (mpirun's form;
                         see below)
      --use-hwthread-cpus
                         count and bind hardware threads, not cores:
                         the default -n, --cpus-per-rank alone, and a
                         rank file's slots
      --display-map      print where the ranks go, a block per host, on
                         standard error before any rank starts
  -x NAME[=VALUE]        set NAME to VALUE for every rank, local or remote;
                         without VALUE, pass NAME's value here (nothing if
                         NAME is unset here). May be repeated.
                         (-genv NAME VALUE and -env NAME VALUE are the same.)
      --mca NAME VALUE   mpirun's MCA parameter: the same as
                         -x OMPI_MCA_NAME=VALUE (-mca is the same)
      --env WHAT         what of the launcher's environment ranks on other
                         hosts get: all (default; less the host's own
                         variables, see below), none, or NAME,NAME,...
                         (-genvall, -genvnone, -genvlist LIST are the same)
      --wdir DIR         working directory of every rank (default: the
                         launcher's)
      --stdin R          give the launcher's standard input to rank R
                         (default: 0), to every rank with "all", or to no
                         rank with "none" (the others read /dev/null)
      --tag-output[=host]
                         prefix every line the ranks write with its rank
                         ("3: "), or with its rank and host ("3@node1: ")
                         (-tag-output, -l and -prepend-rank are the same)
      --timestamp-output prefix every line with the time it was read, UTC
                         ("2026-01-31T12:00:00.123Z "), before any tag
      --output-filename DIR
                         write each rank's output to files of its own as
                         well as showing it, as mpirun does:
                         DIR/1/rank.R/stdout and DIR/1/rank.R/stderr, as
                         mpirun lays them out; each host writes its ranks'
                         files (DIR relative to the launcher's directory)
      --output-files-only DIR
                         the same files, and the output is not shown
      --merge-stderr-to-stdout
                         each rank's standard error goes into its standard
                         output, in the order written (mpirun's word)
      -outfile-pattern P, -errfile-pattern P
                         each rank's standard output or error goes to the
                         file P names instead (Hydra's words): %r is the
                         rank, %h its host, %g the process group (0),
                         %% a %; relative to the rank's directory, made
                         by its host; a file named for several ranks
                         holds all their lines, emptied once per job
  -u, --unbuffered       each rank's standard output is a pseudo-terminal,
                         so that the C library writes out every line as it
                         is printed, not only when its buffer fills or the
                         rank exits (the default; srun's -u)
      --buffered         each rank's standard output is a pipe instead,
                         for programs that behave differently on a
                         terminal; standard error is a pipe either way
      --mpi TYPE         what the ranks are offered to start MPI: pmi1
                         (MPICH), pmix (Open MPI), all (both, the
                         default) or none
      --no-pmi           the same as --mpi none
      --bind ADDR        IPv4 address to listen on, handed to the ranks
                         and agents (default: 127.0.0.1 for a job on this
                         host only; on several hosts, this host's address
                         for its ranks, and every address for the agents,
                         each told the one this host routes towards it)
      -iface NAME        listen on, and give agents and ranks, the IPv4
                         address of this host's interface NAME (Hydra's
                         word; instead of --bind)
      --rank-timeout S   how long a rank may go without hearing from the
                         launcher (and start up), in whole seconds, 0 for
                         none. Default: 10 + N/20 rounded up, plus 10 when
                         the job runs on several hosts (62 for 1024 ranks
                         on this host). Ranks send a heartbeat every S/5
                         seconds (S x 200 ms when S is below 5).
      --id N             application id, a non-zero 32-bit integer
                         (default: one unique to this run)
      --debugger-tables  set USE_TOTALVIEW for the ranks and send them the
                         process ids and host names of the job
      --aggregation      set DOZIDU_AGGR_ENABLE=1 for the ranks
      --linger S         once every rank has its table, keep the job up S
                         seconds, then end it and count that a success
      --timeout S        end the job as a failure after S seconds, 0 for
                         no limit (mpirun's --timeout; default: the
                         MPIEXEC_TIMEOUT variable, or no limit). Changed:
                         the ranks' limit it once set is --rank-timeout.
      --walltime S       the same as --timeout
      --report FILE      write a JSON summary of the job to FILE; its
                         directory must exist and be writable
      --max-addrlen BYTES
                         largest address block a rank may send, 0 to
                         1073741824 (default: 65536)
      --external-ranks   start no program: print ZAVARE_HOST and
                         ZAVARE_PORT on standard output and serve N ranks
                         that processes of this host start themselves
                         (simulators, load generators); no PROGRAM
  -v, --verbose          say what the launcher does: its phases, the map
                         (as --display-map), the remote shell's command
                         lines, the address each agent was given
  -h, --help             print this help and exit
  -V, --version          print the version and exit

S in --linger, --timeout and --walltime may have decimals; the later of
--timeout and --walltime wins, and either beats MPIEXEC_TIMEOUT. Without
--debugger-tables or --aggregation, USE_TOTALVIEW or DOZIDU_AGGR_ENABLE is
switched off for the ranks, whatever the environment holds.

MPMD: "zavare_run -n 2 ocean : -n 6 atmos" starts ranks 0-1 running ocean
and ranks 2-7 running atmos, one job. Ranks are numbered across the parts
in order; a part's index from 0 is its ranks' application number (PMI-1
get_appnum). After each ':' a part may give its own -n (required), -x,
-env NAME VALUE, --wdir and --hosts LIST (-hosts, -H), then its program.
-x and --wdir before the first program apply to every part; a part's own
-x adds to them and its --wdir replaces it. A part's --hosts places its
ranks on those hosts (the others keep the job's), served through the
remote shell as any host list.
--app FILE (-configfile FILE, Hydra's word) takes the parts from FILE
instead, one a line, each written as a part after ':' is, with its -n;
words are split at blanks (no quoting), '#' starts a comment, blank lines
are skipped. Errors name FILE:LINE.

Binding: each host reads its own topology (hwloc) and binds its ranks, in
rank order, to consecutive objects among the CPUs it was itself allowed
(a Slurm step's or a cgroup's cpuset, a taskset): never outside them.
A NUMA node, a package or an L3 cache holds several ranks: more ranks
than there are is dealt round robin over them, as mpirun does. More ranks
than cores or hardware threads is an error unless --oversubscribe, which
deals them round robin too. A rank bound to a core may run on every
hardware thread of that core (two or more with SMT); --bind-to hwthread
gives it one. A NUMA node's CPUs are its own, wherever hwloc hangs it
(under a package or an L3 cache).

ppr: zavare_run counts the objects on this host before any rank starts
and takes every host to have as many (homogeneous hosts). Bound to the
object unless --bind-to or --cpus-per-rank say otherwise, ranks 0..N-1
of a host share its first object, the next N the second; more ranks than
ppr gives is an error unless --oversubscribe.

Rank files: "rank R=HOST slot=SLOTS" ('#' starts a comment). SLOTS are
cores by logical index ("0", "0-2", "1,3"), or one package's cores
("1:0-2", package:core); hardware threads with --use-hwthread-cpus.
A line without slot= places its rank unbound. Every rank of the job
needs a line; without -n the file's ranks are the job; lines past -n are
not used. The file's hosts are the job's hosts; with a host list or an
allocation they must be in it. Relative hosts (+n0, +e), --bind-to,
--cpus-per-rank, --map-by and --ppn are refused with it.

Output: lines are passed on whole, in the order each rank wrote them.
A host that has no pseudo-terminal to give (/proc/sys/kernel/pty/max, a
container without /dev/pts) gives the rank, and the rest of its ranks,
a pipe, and zavare_run says so once. With --output-files-only and the
patterns the ranks write to their files directly.

Signals: SIGUSR1, SIGUSR2, SIGTSTP, SIGCONT and SIGWINCH sent to zavare_run
reach every rank on every host. SIGTSTP (Ctrl-Z) stops the ranks (as
SIGSTOP) and then zavare_run; SIGCONT (fg) resumes them all, and a stop of
any length is not counted as silence. Where no shell could resume it,
zavare_run ignores SIGTSTP, as srun does: when SIGTSTP was ignored at its
start (salloc's command), or for a Ctrl-Z when no shell's job control
watches its process group (an orphaned group). SIGINT, SIGTERM and SIGHUP
end the job.

Ranks of this host run under zavare_run itself. Each other host with ranks
gets one agent, zavare_agent, started with --rsh, that starts and serves
that host's ranks. Ranks on other hosts get the agent's environment, then
the launcher's (with --env all), then -x, then the variables below. The
launcher's variables that belong to its own host or session are never
sent: HOSTNAME, HOST, PWD, OLDPWD, SHLVL, _, SSH_*, DISPLAY, XAUTHORITY,
XDG_SESSION_*, XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS, TMUX*, ZAVARE_*,
and an enclosing job's PMI_*, PMIX_*, SLURM_PMI*, OMPI_* and PRTE_*
(but settings for the libraries, OMPI_MCA_* and PMIX_MCA_*, are sent).
Under Slurm, srun already carries the launcher's environment to the
agents, and only -x and --env NAME,... are sent besides.

Long options may be written with one dash too (-hosts, -hostfile, -wdir,
-np), as mpiexec and mpirun take them; any other word of one dash that is
not a cluster of the short options above is refused; so are their words
with no counterpart here, named as theirs.

--launcher auto picks slurm inside a Slurm allocation (SLURM_JOB_ID and
SLURM_JOB_NODELIST set) when no host list is given: the ranks then go to
the allocation's nodes (as scontrol show hostnames names them),
SLURM_TASKS_PER_NODE per node, -n defaults to SLURM_NTASKS (or to every
slot), and more ranks than slots is an error unless --oversubscribe.
Every node with ranks, zavare_run's own included, gets an agent; one srun
starts them all as one job step, and the step's end ends them. zavare_run
may run on a node of the allocation or outside it (salloc runs it where
it was called); the agents connect to the address this host uses towards
the nodes, unless --bind says otherwise. Otherwise auto picks rsh when a
host of the list is another host, and local when none is.

Outside Slurm, with no host list and no --launcher local, a PBS/Torque,
LSF or Grid Engine allocation gives the hosts and their slots: in this
order, LSB_DJOB_HOSTFILE (a name per line per slot), LSB_MCPU_HOSTS
("host1 4 host2 4"), PE_HOSTFILE ("host slots queue range" lines),
PBS_NODEFILE (a name per line per slot). -n defaults to the slots, and
more ranks than slots is an error unless --oversubscribe.

Each rank gets ZAVARE_HOST, ZAVARE_PORT, ZAVARE_NPROCS, ZAVARE_RANK,
ZAVARE_ID, ZAVARE_TIMEOUT, SMP_ID (its index among the ranks of its host)
and SMP_PROCESS (the number of ranks on its host), and the same facts under
mpirun's and Hydra's names: OMPI_COMM_WORLD_RANK, OMPI_COMM_WORLD_SIZE,
OMPI_COMM_WORLD_LOCAL_RANK and OMPI_COMM_WORLD_NODE_RANK (SMP_ID),
OMPI_COMM_WORLD_LOCAL_SIZE (SMP_PROCESS), MPI_LOCALRANKID (SMP_ID) and
MPI_LOCALNRANKS (SMP_PROCESS). With --mpi all or pmi1,
it also gets PMI_FD, PMI_RANK and PMI_SIZE, so that programs that speak
PMI-1 start too; with --mpi all or pmix, every host runs a PMIx server and
each rank gets what a PMIx client needs to reach it (PMIX_*).

The job succeeds when every rank either finalized and exited 0, or never
connected and exited 0; a rank that connected and exited without
finalizing fails.

Exit status: 0 when the job succeeds (or --linger ended it); C when a
rank aborted the job with code C (1 when C is outside 1..255); a failed
rank's own exit status (1 when that was 0), or 128+SIG when signal SIG
killed it; 127 when a rank's program, or zavare_agent on a host, could
not be run; 255 when ssh could not reach a host; 124 when --timeout
ended the job; 128+SIG when signal SIG ended the launcher; 2 for a bad
command line, or a job refused before it starts (a --report directory
missing or not writable, more ranks than the descriptor limit allows); 1
for any other failure.
)";

// Without aggregation the address table takes 12 bytes per rank, and its
// size must fit a signed 32-bit number.
constexpr int32_t kMaxNp = std::numeric_limits<int32_t>::max() / 12;
// The help text and the range message of --max-addrlen show this bound as 1073741824, so the help
// has to change along with it.
constexpr int32_t kMaxAddrlen = int32_t{1} << 30;
// Keeps every conversion of a duration to nanoseconds within 64 bits.
constexpr double kMaxSeconds = 1e9;

// Values start at 256, above any character, so that a long-only option can never be mistaken for a
// short one in the switch of parse_options. The k...Word values used in the table below are
// defined elsewhere and share that switch, so the compiler rejects a value used twice there.
enum LongOnly {
  kHostfile = 256,
  kRsh,
  kBind,
  kTimeout,
  kRankTimeout,
  kId,
  kDebuggerTables,
  kAggregation,
  kLinger,
  kWalltime,
  kReport,
  kMaxAddrlenOpt,
  kExternalRanks,
  kLauncher,
  kAgent,
  kOversubscribe,
  kWdir,
  kStdin,
  kTagOutput,
  kNoPmi,
  kMpi,
  kEnv,
  kVerbose,
  kTimestampOutput,
  kOutputFilename,
  kMapBy,
  kPpn,
  kBindTo,
  kCpusPerRank,
  kReportBindings,
  kRankfile,
  kUseHwthreadCpus,
  kDisplayMap,
  kBuffered,
};

// The flag member is null throughout, so getopt_long returns the last member, and spellings with
// the same value are one option. The entry of nulls ends getopt_long's scan and the loops below
// that stop at a null name. A new value also needs a case in parse_options, or using it ends in
// the internal error there.
const option kLongOptions[] = {
    {"np", required_argument, nullptr, 'n'},
    {"hosts", required_argument, nullptr, 'H'},
    {"host", required_argument, nullptr, 'H'},
    {"hostfile", required_argument, nullptr, kHostfile},
    {"rsh", required_argument, nullptr, kRsh},
    {"bind", required_argument, nullptr, kBind},
    {"timeout", required_argument, nullptr, kTimeout},
    {"rank-timeout", required_argument, nullptr, kRankTimeout},
    {"id", required_argument, nullptr, kId},
    {"debugger-tables", no_argument, nullptr, kDebuggerTables},
    {"aggregation", no_argument, nullptr, kAggregation},
    {"linger", required_argument, nullptr, kLinger},
    {"walltime", required_argument, nullptr, kWalltime},
    {"report", required_argument, nullptr, kReport},
    {"max-addrlen", required_argument, nullptr, kMaxAddrlenOpt},
    {"external-ranks", no_argument, nullptr, kExternalRanks},
    {"launcher", required_argument, nullptr, kLauncher},
    {"agent", required_argument, nullptr, kAgent},
    {"oversubscribe", no_argument, nullptr, kOversubscribe},
    {"wdir", required_argument, nullptr, kWdir},
    {"stdin", required_argument, nullptr, kStdin},
    {"tag-output", optional_argument, nullptr, kTagOutput},
    {"timestamp-output", no_argument, nullptr, kTimestampOutput},
    {"output-filename", required_argument, nullptr, kOutputFilename},
    {"no-pmi", no_argument, nullptr, kNoPmi},
    {"mpi", required_argument, nullptr, kMpi},
    {"env", required_argument, nullptr, kEnv},
    {"verbose", no_argument, nullptr, 'v'},
    {"map-by", required_argument, nullptr, kMapBy},
    {"ppn", required_argument, nullptr, kPpn},
    {"npernode", required_argument, nullptr, kPpn},
    {"bind-to", required_argument, nullptr, kBindTo},
    {"cpus-per-rank", required_argument, nullptr, kCpusPerRank},
    {"cpus-per-proc", required_argument, nullptr, kCpusPerRank},
    {"report-bindings", no_argument, nullptr, kReportBindings},
    {"rankfile", required_argument, nullptr, kRankfile},
    {"use-hwthread-cpus", no_argument, nullptr, kUseHwthreadCpus},
    {"display-map", no_argument, nullptr, kDisplayMap},
    {"unbuffered", no_argument, nullptr, 'u'},
    {"buffered", no_argument, nullptr, kBuffered},
    {"merge-stderr-to-stdout", no_argument, nullptr, kMergeStderrWord},
    {"output-files-only", required_argument, nullptr, kOutputFilesOnlyWord},
    {"outfile-pattern", required_argument, nullptr, kOutfilePatternWord},
    {"errfile-pattern", required_argument, nullptr, kErrfilePatternWord},
    {"app", required_argument, nullptr, kAppWord},
    {"configfile", required_argument, nullptr, kAppWord},
    {"iface", required_argument, nullptr, kIfaceWord},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};
// The leading '+' stops the scan at the first word that is not an option, which leaves the
// program's own arguments alone. The ':' after it makes a missing argument come back as ':'
// instead of '?', so that the two mistakes get different messages. The letters followed by ':'
// take an argument.
constexpr char kShortOptions[] = "+:n:H:x:f:uhvV";

// Gives the first table name with this value, whichever spelling was typed: for kPpn that is
// "ppn", also when the user wrote --npernode. The "?" is for a value that no entry has.
std::string long_name(int val) {
  for (const option* o = kLongOptions; o->name != nullptr; ++o) {
    if (o->val == val) return o->name;
  }
  return "?";
}

// getopt_long reports an unknown, ambiguous or misused long option as '?'
// with no detail once its own messages are off; say which it was.
std::string long_option_problem(const char* written) {
  // The two leading dashes are skipped unseen, so the caller must have checked that they are
  // there.
  std::string name(written + 2);
  // The option ends at the first '=', so "--verbose=1" is looked up as "verbose" with a value, and
  // a value may itself contain '='.
  const size_t eq = name.find('=');
  const bool has_value = eq != std::string::npos;
  if (has_value) name.erase(eq);
  std::string matches;
  int count = 0;
  const option* unique = nullptr;
  for (const option* o = kLongOptions; o->name != nullptr; ++o) {
    if (name == o->name) {
      // A full name that takes no argument can still be refused for the value attached to it,
      // which deserves a better message than "unrecognized".
      if (has_value && o->has_arg == no_argument) {
        return "option '--" + name + "' doesn't allow an argument";
      }
      return "unrecognized option '--" + name + "'";
    }
    // getopt_long takes any unambiguous beginning of a long name, so beginnings are matched here
    // too. An empty name, as in "--=x", would be the beginning of each entry and is kept out.
    if (!name.empty() && strncmp(o->name, name.c_str(), name.size()) == 0) {
      matches += std::string(" '--") + o->name + "'";
      ++count;
      unique = o;
    }
  }
  // For "--ag" the loop finds aggregation and agent, count is 2, and the message lists both in
  // table order.
  if (count > 1) {
    return "option '--" + name + "' is ambiguous; possibilities:" + matches;
  }
  // An abbreviation of one option with an unwanted value is named in full: "--verb=1" is reported
  // as '--verbose'.
  if (count == 1 && has_value && unique->has_arg == no_argument) {
    return "option '--" + std::string(unique->name) +
           "' doesn't allow an argument";
  }
  return "unrecognized option '--" + name + "'";
}

// Malformed and out of range are kept apart so that the user is told either that the text is no
// number or which range it has to fit.
enum class Number { kOk, kMalformed, kOutOfRange };

// from_chars ignores the locale and takes a leading '-', but no '+', blanks or base prefix. On kOk
// the whole text was a number that fits 64 bits; callers must not use *out otherwise.
Number parse_int(const char* text, int64_t* out) {
  const char* end = text + strlen(text);
  auto [stop, ec] = std::from_chars(text, end, *out);
  // Trailing text is tested before the range, so "12x" is malformed, and so is a number too long
  // for 64 bits with a letter behind it. Twenty nines alone reach the next line and are out of
  // range.
  if (text == end || stop != end) return Number::kMalformed;
  if (ec == std::errc::result_out_of_range) return Number::kOutOfRange;
  return ec == std::errc() ? Number::kOk : Number::kMalformed;
}

// Decimal seconds: digits with an optional fraction, nothing else (no
// sign, exponent, "inf" or hexadecimal).
Number parse_seconds(const char* text, double* out) {
  // The loop looks at each character first because from_chars would also accept a minus sign and
  // words such as "inf". Both "5." and ".5" pass; a lone "." has no digit and is malformed.
  const char* end = text + strlen(text);
  bool digit = false;
  bool dot = false;
  for (const char* p = text; p != end; ++p) {
    if (*p >= '0' && *p <= '9') {
      digit = true;
    } else if (*p == '.' && !dot) {
      dot = true;
    } else {
      return Number::kMalformed;
    }
  }
  if (!digit) return Number::kMalformed;
  auto [stop, ec] = std::from_chars(text, end, *out, std::chars_format::fixed);
  if (stop != end) return Number::kMalformed;
  // Digits alone can still be too large for a double, for example four hundred nines. That is a
  // matter of range, not of form.
  if (ec == std::errc::result_out_of_range || !std::isfinite(*out)) {
    return Number::kOutOfRange;
  }
  return ec == std::errc() ? Number::kOk : Number::kMalformed;
}

// Writes failures into the ParseResult of the parse_options call that made it. Its methods return
// false after a failure is recorded, so a caller can return the result at once.
class Parser {
 public:
  explicit Parser(ParseResult* result) : r_(*result) {}

  // Status 2 is the one the help text gives for a bad command line. The options parsed so far stay
  // in the result, so a caller has to look at the status before using them.
  bool fail(const std::string& what) {
    r_.exit_status = 2;
    r_.err = "zavare_run: " + what +
             "\nTry 'zavare_run --help' for more information.\n";
    return false;
  }

  // The bounds lo and hi must themselves fit 32 bits, since the cast to int32_t relies on them. On
  // failure *out keeps the value it had.
  bool int_option(const std::string& label, const char* text, int64_t lo,
                  int64_t hi, int32_t* out) {
    int64_t v = 0;
    const Number n = parse_int(text, &v);
    if (n == Number::kMalformed) {
      return fail(label + ": not an integer: '" + text + "'");
    }
    // The parse result is tested before the bounds because v is still 0 after an overflow, and 0
    // may well lie inside them.
    if (n == Number::kOutOfRange || v < lo || v > hi) {
      return fail(label + ": out of range (" + std::to_string(lo) + " to " +
                  std::to_string(hi) + "): '" + text + "'");
    }
    *out = static_cast<int32_t>(v);
    return true;
  }

  // With zero_ok false, 0 is refused and the message says "more than 0". As with int_option, *out
  // changes only on success.
  bool seconds_option(const std::string& label, const char* text,
                      bool zero_ok, double* out) {
    double v = 0;
    const Number n = parse_seconds(text, &v);
    if (n == Number::kMalformed) {
      return fail(label + ": not a number of seconds: '" + text + "'");
    }
    // The message below spells out kMaxSeconds as 1000000000, so the two must change together.
    if (n == Number::kOutOfRange || v > kMaxSeconds || (!zero_ok && v == 0)) {
      return fail(label + ": out of range (" +
                  std::string(zero_ok ? "0" : "more than 0") + " to " +
                  "1000000000 seconds): '" + text + "'");
    }
    *out = v;
    return true;
  }

 private:
  // Refers to the caller's result and does not copy it, so the result has to outlive the parser.
  ParseResult& r_;
};

// A variable the launcher sets for each rank itself; -x of it would be
// silently overridden or would contradict an option.
bool launcher_owned(const std::string& name) {
  // These are compared as whole names, so PMI_RANK is refused while a longer name that begins with
  // it is not. A variable the launcher starts to set itself belongs here unless the prefix test
  // below already covers it.
  static const char* const kOwned[] = {"PMI_FD",        "PMI_RANK", "PMI_SIZE",
                                       "SMP_ID",        "SMP_PROCESS",
                                       "USE_TOTALVIEW", "DOZIDU_AGGR_ENABLE"};
  // Searching backwards from position 0 can match only at the start, so this is a prefix test:
  // ZAVARE_PORT is owned, MY_ZAVARE_PORT is not.
  if (name.rfind("ZAVARE_", 0) == 0) return true;
  for (const char* owned : kOwned) {
    if (name == owned) return true;
  }
  return false;
}

// Accepts ASCII letters, digits and '_' with no digit in front, whatever the locale. Refusing the
// empty name is what catches "-x =5" and the gap in "--env A,,B".
bool is_variable_name(const std::string& name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// -x NAME[=VALUE]: empty text when accepted.
std::string add_passed_variable(const std::string& arg, const EnvMap& env,
                                std::vector<std::string>* pass) {
  // The first '=' ends the name, so "A=b=c" sets A to "b=c". Without one, eq is npos and substr
  // takes the whole argument as the name.
  const size_t eq = arg.find('=');
  const std::string name = arg.substr(0, eq);
  if (!is_variable_name(name)) return "-x: not a variable name: '" + name + "'";
  if (launcher_owned(name)) return "-x: zavare_run sets " + name + " itself";
  std::string entry;
  if (eq != std::string::npos) {
    // A value given on the command line wins over the environment, and an empty one counts: "-x
    // A=" passes A with an empty value, unlike "-x A" with A unset.
    entry = arg;
  } else if (const std::string* value = env_get(env, name)) {
    entry = name + "=" + *value;
  } else {
    return "";  // as mpirun: an unset variable is not passed
  }
  // Keeps one entry per name, the latest, at the place of the first. The '=' is part of the
  // comparison, as otherwise A would also match an entry for AB. An unset variable has returned
  // above, so "-x A=1 -x A" with A unset keeps A=1.
  for (std::string& e : *pass) {
    if (e.compare(0, name.size() + 1, name + "=") == 0) {
      e = entry;
      return "";
    }
  }
  pass->push_back(entry);
  return "";
}

// --env all|none|NAME,...: empty text when accepted.
std::string parse_env_choice(const std::string& text, EnvExport* choice,
                             std::vector<std::string>* names) {
  // The list is emptied first, so that a later --env replaces an earlier one instead of adding to
  // it.
  names->clear();
  // The two words count only as the whole text: in "all,HOME" the word "all" is taken as the name
  // of a variable.
  if (text == "all" || text == "none") {
    *choice = text == "all" ? EnvExport::kAll : EnvExport::kNone;
    return "";
  }
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    // At the last name comma is npos, and the huge count that results is cut at the end of the
    // text. For "A,B" the first pass takes one character from 0 and the second the rest from 2.
    // "A," ends with an empty name, which is refused.
    const std::string name = text.substr(start, comma - start);
    if (!is_variable_name(name)) {
      return "not 'all', 'none' or a list of variable names: bad name '" + name + "'";
    }
    if (launcher_owned(name)) return "zavare_run sets " + name + " itself";
    // A name given twice is kept once, at its first place.
    if (std::find(names->begin(), names->end(), name) == names->end()) names->push_back(name);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  *choice = EnvExport::kList;
  return "";
}

// glibc starts its scan over only when optind is 0, which also makes it
// look at element 1 itself; -np is taken before getopt sees an element, so
// start getopt over on an empty list and then point it at element 1.
void restart_getopt() {
  // getopt_long takes pointers to writable characters, so the name is an array and not a string
  // literal.
  static char name[] = "zavare_run";
  char* none[] = {name, nullptr};
  optind = 0;
  // Turns off getopt's own messages on standard error; parse_options words its own and puts them
  // in the result.
  opterr = 0;
  // A list with nothing behind the program name ends the scan immediately, so this call does no
  // more than reset getopt's hidden state.
  getopt_long(1, none, kShortOptions, kLongOptions, nullptr);
  optind = 1;
}

// A host file's max_slots is a ceiling that --oversubscribe does not lift:
// the ranks dealt to a host, counted as place_ranks deals them, may not
// pass the smallest max_slots any of its entries gives.
std::string max_slots_problem(int32_t np, const std::vector<HostSlots>& hosts,
                              const Mapping& mapping) {
  // Without a single maximum there is nothing to check, and the ranks need not be dealt out. An
  // empty host list ends here too.
  bool any = false;
  for (const HostSlots& h : hosts) any = any || h.max_slots > 0;
  if (!any) return "";
  // The total per host is compared, not the share of one entry, because a host may be listed
  // several times and be dealt ranks through each entry.
  for (const HostShare& share : ranks_per_host(np, hosts, "this host", mapping)) {
    int ceiling = 0;
    for (const HostSlots& h : hosts) {
      // Zero means that an entry gave no maximum, both in max_slots and in ceiling. With entries
      // for one host giving 4, none and 2, the ceiling becomes 2, and a host dealt 3 ranks is
      // refused.
      if (h.host == share.host && h.max_slots > 0 && (ceiling == 0 || h.max_slots < ceiling)) {
        ceiling = h.max_slots;
      }
    }
    if (ceiling > 0 && share.ranks > ceiling) {
      return "-n " + std::to_string(np) + ": host '" + share.host + "' would get " +
             std::to_string(share.ranks) + " ranks, more than its max_slots=" +
             std::to_string(ceiling);
    }
  }
  return "";
}

}  // namespace

// Stops at the first problem and returns it in the result. The scan uses getopt's global
// variables, so two threads must not be in here at once. The caller's argv is left as it is: from
// the rewriting on, the function works on copies of the words.
ParseResult parse_options(int argc, char** argv, const EnvMap& env, const ReadFile& read_file,
                          const CountCpus& count_cpus) {
  ParseResult result;
  Options& o = result.options;
  Parser p(&result);

  // Owns the characters that argv, optarg and the saved option texts point to from here on. It
  // must not be changed after the pointers are taken and has to live until the function returns.
  std::vector<std::string> words;
  {
    // The rewriting gets the same two tables as getopt_long, so both go by one set of option
    // names.
    const std::string why = rewrite_single_dash_words(std::vector<std::string>(argv, argv + argc),
                                                      kLongOptions, kShortOptions, &words);
    if (!why.empty()) {
      p.fail(why);
      return result;
    }
  }
  std::vector<char*> rewritten;
  for (std::string& w : words) rewritten.push_back(w.data());
  // An argument list ends with a null pointer by convention; argc is taken from words and so does
  // not count it.
  rewritten.push_back(nullptr);
  argc = static_cast<int>(words.size());
  argv = rewritten.data();

  // Tells whether o.np holds a real count yet. The -n option, the parts, an allocation, the rank
  // file and the default can each supply it, and later sources look here first.
  bool have_np = false;
  // The texts of --hosts, --hostfile and --stdin are only noted in the loop. The last of each
  // counts, a clash between the first two is found in either order, and a rank for --stdin can be
  // checked only once the number of ranks is known.
  const char* hosts_text = nullptr;
  const char* hostfile = nullptr;
  const char* stdin_text = nullptr;
  Launcher requested = Launcher::kAuto;
  // Separates an explicit "--bind-to none" from no --bind-to at all; the defaults chosen after the
  // loop depend on the difference.
  bool bind_given = false;
  bool have_time_limit = false;

  restart_getopt();
  for (;;) {
    // This has to come before getopt_long in each round. Once getopt had begun the word, it would
    // take "p" as the value of -n and complain that it is not an integer.
    if (optind < argc && strcmp(argv[optind], "-np") == 0) {
      // mpirun's spelling, which getopt would read as -n with "p".
      if (optind + 1 >= argc) {
        p.fail("option '-np' requires an argument");
        return result;
      }
      if (!p.int_option("-np", argv[optind + 1], 1, kMaxNp, &o.np)) return result;
      have_np = true;
      // Steps over the word and its value by hand. getopt_long carries on from optind, as it is
      // between two words at this point.
      optind += 2;
      continue;
    }
    // Remembers where getopt stood, since whether optind moves tells which word an error belongs
    // to.
    const int before = optind > 0 ? optind : 1;
    int long_index = -1;
    const int c =
        getopt_long(argc, argv, kShortOptions, kLongOptions, &long_index);
    if (c == -1) break;
    // For the errors below: the element getopt stopped at (the current one
    // for a cluster of short options that is not finished yet).
    const int at = optind > before ? optind - 1 : optind;
    // For "-qv" getopt stops at q with optind still on that word, so at is optind. For "--nosuch"
    // optind has moved past the word, so at is one less. The bounds test keeps a position outside
    // the list from being read.
    const char* written = at > 0 && at < argc ? argv[at] : nullptr;
    if (c == '?') {
      // A long word needs long_option_problem to find out what was wrong with it; for a short one
      // getopt leaves the offending letter in optopt.
      if (written != nullptr && strncmp(written, "--", 2) == 0) {
        p.fail(long_option_problem(written));
      } else {
        p.fail(std::string("invalid option -- '") +
               static_cast<char>(optopt) + "'");
      }
      return result;
    }
    if (c == ':') {
      // When an argument is missing, optopt holds the option's value: a number from the table for
      // a long option, which long_name turns back into a name, or the letter itself for a short
      // one.
      const bool long_form = written != nullptr &&
                             strncmp(written, "--", 2) == 0;
      p.fail(long_form ? "option '--" + long_name(optopt) +
                             "' requires an argument"
                       : std::string("option requires an argument -- '") +
                             static_cast<char>(optopt) + "'");
      return result;
    }
    // long_index is reset to -1 in each round and set only for a long option. The label therefore
    // shows the full name from the table even when the user abbreviated it: "--wall x" is reported
    // as --walltime.
    const std::string label =
        long_index >= 0 ? std::string("--") + kLongOptions[long_index].name
                        : std::string("-") + static_cast<char>(c);
    switch (c) {
      case 'n':
        if (!p.int_option(label, optarg, 1, kMaxNp, &o.np)) return result;
        have_np = true;
        break;
      case 'H':
        hosts_text = optarg;
        break;
      case 'f':
      case kHostfile:
        hostfile = optarg;
        break;
      case kRsh:
        // The command is split at blanks later on, so a text that is empty or all blanks would
        // leave no program to run.
        if (strspn(optarg, " \t") == strlen(optarg)) {
          p.fail(label + ": empty command");
          return result;
        }
        o.rsh = optarg;
        break;
      case kBind: {
        in_addr a;
        // Only a numeric dotted address passes, never a host name. The text is stored as written,
        // not the parsed form.
        if (inet_pton(AF_INET, optarg, &a) != 1) {
          p.fail(label + ": not an IPv4 address: '" + optarg + "'");
          return result;
        }
        o.bind = optarg;
        break;
      }
      case kRankTimeout:
        if (!p.int_option(label, optarg, 0,
                          std::numeric_limits<int32_t>::max(), &o.rank_timeout)) {
          return result;
        }
        break;
      case kId:
        if (!p.int_option(label, optarg, std::numeric_limits<int32_t>::min(),
                          std::numeric_limits<int32_t>::max(), &o.id)) {
          return result;
        }
        // Both signs are allowed, so the full 32-bit range is parsed first and the one forbidden
        // value is taken out here.
        if (o.id == 0) {
          p.fail(label + ": must not be 0");
          return result;
        }
        break;
      case kDebuggerTables:
        o.debugger_tables = true;
        break;
      case kAggregation:
        o.aggregation = true;
        break;
      case kLinger:
        if (!p.seconds_option(label, optarg, true, &o.linger)) return result;
        break;
      case kTimeout:
      case kWalltime:
        // Both spellings write the same field, which is how the later one wins.
        if (!p.seconds_option(label, optarg, true, &o.walltime)) {
          return result;
        }
        // A limit of 0 is stored as -1, which marks "no limit" as a choice that was made. Together
        // with have_time_limit it keeps MPIEXEC_TIMEOUT from setting a limit after all.
        if (o.walltime == 0) o.walltime = -1;
        have_time_limit = true;
        break;
      case kReport:
        if (*optarg == '\0') {
          p.fail(label + ": empty file name");
          return result;
        }
        o.report = optarg;
        break;
      case kMaxAddrlenOpt:
        if (!p.int_option(label, optarg, 0, kMaxAddrlen, &o.max_addrlen)) {
          return result;
        }
        break;
      case kExternalRanks:
        o.external_ranks = true;
        break;
      case kLauncher:
        // The wish goes into a local variable; choose_launcher settles o.launcher after the hosts
        // and the allocation are known.
        if (!parse_launcher(optarg, &requested)) {
          p.fail(label + ": not one of auto, local, rsh, slurm: '" + optarg + "'");
          return result;
        }
        break;
      case kAgent:
        // This also refuses an empty value, whose first character is the terminating zero.
        if (optarg[0] != '/') {
          p.fail(label + ": not an absolute path: '" + optarg + "'");
          return result;
        }
        o.agent = optarg;
        break;
      case kOversubscribe:
        o.oversubscribe = true;
        break;
      case kWdir:
        if (*optarg == '\0') {
          p.fail(label + ": empty directory name");
          return result;
        }
        o.wdir = optarg;
        break;
      case kStdin:
        stdin_text = optarg;
        break;
      case kTagOutput:
        // The argument is optional, so optarg is null for a bare --tag-output. getopt takes such a
        // value only when it is attached with '='.
        if (optarg != nullptr && strcmp(optarg, "rank") != 0 && strcmp(optarg, "host") != 0) {
          p.fail(label + ": not 'rank' or 'host': '" + optarg + "'");
          return result;
        }
        o.tag_output = true;
        // Set anew each time, so the last use decides: "--tag-output=host --tag-output" ends with
        // ranks only.
        o.tag_host = optarg != nullptr && strcmp(optarg, "host") == 0;
        break;
      case kTimestampOutput:
        o.timestamp_output = true;
        break;
      case 'u':
        // The -u and --buffered options write one flag, so the later of them holds.
        o.buffered_output = false;
        break;
      case kBuffered:
        o.buffered_output = true;
        break;
      case kOutputFilename:
        if (*optarg == '\0') {
          p.fail(label + ": empty directory name");
          return result;
        }
        o.output_filename = optarg;
        break;
      case kNoPmi:
        o.pmi = false;
        o.pmix = false;
        break;
      case kMpi: {
        const std::string t = optarg;
        if (t != "pmi1" && t != "pmix" && t != "all" && t != "none") {
          p.fail(label + ": '" + t + "' is not one of pmi1, pmix, all, none");
          return result;
        }
        // "all" turns on both protocols but leaves pmix_asked false. Only "pmix" by itself sets
        // it, so that asking for PMIx can be told from being offered it along with PMI-1.
        o.pmi = t == "pmi1" || t == "all";
        o.pmix = t == "pmix" || t == "all";
        o.pmix_asked = t == "pmix";
        break;
      }
      case kEnv: {
        const std::string why = parse_env_choice(optarg, &o.env_export, &o.env_list);
        if (!why.empty()) {
          p.fail(label + ": " + why);
          return result;
        }
        break;
      }
      case 'v':
        o.verbose = true;
        break;
      case kMapBy:
        if (strcmp(optarg, "slot") == 0) {
          o.mapping.by = MapBy::kSlot;
        } else if (strcmp(optarg, "node") == 0) {
          // The three forms do not share one field: slot and node set mapping.by, while ppr only
          // fills o.ppr. apply_ppr works that out after the loop, when --bind-to is known wherever
          // it stood on the line.
          o.mapping.by = MapBy::kNode;
        } else if (strncmp(optarg, "ppr:", 4) == 0) {
          const std::string why = parse_ppr(optarg, &o.ppr);
          if (!why.empty()) {
            p.fail(label + ": " + why);
            return result;
          }
        } else {
          p.fail(label + ": not one of slot, node: '" + optarg + "'");
          return result;
        }
        break;
      case kPpn:
        if (!p.int_option(label, optarg, 1, kMaxNp, &o.mapping.ppn)) return result;
        break;
      case kBindTo:
        if (!parse_bind_to(optarg, &o.bind_to)) {
          p.fail(label + ": not one of none, hwthread, core, l3cache, numa, package: '" + optarg +
                 "'");
          return result;
        }
        // Set for "none" as well, so that a default does not override an explicit wish to leave
        // ranks unbound.
        bind_given = true;
        break;
      case kCpusPerRank:
        // The upper bound is 1048576 objects per rank.
        if (!p.int_option(label, optarg, 1, 1 << 20, &o.cpus_per_rank)) return result;
        break;
      case kReportBindings:
        o.report_bindings = true;
        break;
      case kRankfile:
        if (*optarg == '\0') {
          p.fail(label + ": empty file name");
          return result;
        }
        o.rankfile = optarg;
        break;
      case kUseHwthreadCpus:
        o.use_hwthread_cpus = true;
        break;
      case kDisplayMap:
        o.display_map = true;
        break;
      case 'x': {
        // These are the variables given before the first program. The environment is passed in
        // because "-x NAME" without a value copies the launcher's own value at this moment.
        const std::string why = add_passed_variable(optarg, env, &o.env_pass);
        if (!why.empty()) {
          p.fail(why);
          return result;
        }
        break;
      }
      case kMergeStderrWord:
      case kOutputFilesOnlyWord:
      case kOutfilePatternWord:
      case kErrfilePatternWord:
      case kAppWord:
      case kIfaceWord: {
        // The value c tells the callee which of these words it got. It fills the options itself
        // and returns a reason when it refuses the argument.
        const std::string why = apply_output_word(c, label, optarg, &o);
        if (!why.empty()) {
          p.fail(why);
          return result;
        }
        break;
      }
      case 'h':
        // Help and version return from inside the loop, before the checks on the job as a whole,
        // so "--help" needs no program or -n. A bad option further left has already been refused
        // by then.
        result.exit_status = 0;
        result.out = kHelpText;
        return result;
      case 'V':
        result.exit_status = 0;
        // The version must be defined as a string literal, since it is joined to its neighbours at
        // compile time.
        result.out = "zavare_run " ZAVARE_VERSION "\n";
        return result;
      default:
        // Reached when an option is in a table but has no case above, for instance a newly added
        // one.
        p.fail("internal error: unhandled option");
        return result;
    }
  }

  if (hosts_text != nullptr && hostfile != nullptr) {
    p.fail("--hosts and --hostfile cannot be used together");
    return result;
  }
  if (hosts_text != nullptr) {
    std::string error;
    if (!parse_host_list(hosts_text, &o.hosts, &error)) {
      p.fail("--hosts: " + error);
      return result;
    }
  }
  if (hostfile != nullptr) {
    std::string text, error;
    std::istringstream in;
    // A failure shows only through the text left in error, so the callback and parse_hostfile must
    // both set one when they fail. Only when both succeed is the text cleared.
    if (read_file(hostfile, &text, &error)) {
      in.str(text);
      if (parse_hostfile(in, &o.hosts, &error)) error.clear();
    }
    if (!error.empty()) {
      p.fail(std::string("--hostfile '") + hostfile + "': " + error);
      return result;
    }
  }

  // Hydra and mpirun both read MPIEXEC_TIMEOUT, so a CI job's limit set
  // for them holds here too; a command line says more than the environment.
  if (!have_time_limit) {
    const auto it = env.find("MPIEXEC_TIMEOUT");
    // A variable that is set but empty counts as unset. Anything else must be a valid number of
    // seconds, and a bad value refuses the job just as a bad option does.
    if (it != env.end() && !it->second.empty()) {
      if (!p.seconds_option("MPIEXEC_TIMEOUT", it->second.c_str(), true, &o.walltime)) {
        return result;
      }
      if (o.walltime == 0) o.walltime = -1;
    }
  }

  // Runs before the --cpus-per-rank default below, which may replace the object kind chosen here.
  // With an explicit --bind-to, bind_given tells apply_ppr so.
  if (const std::string why = apply_ppr(&o, bind_given, count_cpus); !why.empty()) {
    p.fail(why);
    return result;
  }
  // With --use-hwthread-cpus a CPU is a hardware thread, as mpirun counts them.
  if (o.cpus_per_rank > 1 && !bind_given) {
    // Naming a number of CPUs implies binding: "--cpus-per-rank 4" alone binds each rank to four
    // cores, or to four hardware threads with --use-hwthread-cpus.
    o.bind_to = o.use_hwthread_cpus ? BindTo::kHwthread : BindTo::kCore;
  }
  // An unbound default was replaced just above, so only a "none" the user typed gets here. One CPU
  // per rank is accepted with it.
  if (o.cpus_per_rank > 1 && o.bind_to == BindTo::kNone) {
    p.fail("--cpus-per-rank cannot be used with --bind-to none");
    return result;
  }
  {
    // Checks how the output options go together, which has to wait until the loop has seen them
    // all, in whatever order they came.
    const std::string why = output_words_problem(o);
    if (!why.empty()) {
      p.fail(why);
      return result;
    }
  }
  // With --external-ranks leftover words are refused further down, with a message of their own.
  // With neither a program nor a file, the parts stay empty and "missing program" is reported near
  // the end.
  if (!o.external_ranks && (optind < argc || !o.app_file.empty())) {
    // Gives a part's variables the same rules as the job's -x: valid names only, none the launcher
    // sets itself, and one entry per name. It refers to env, so it must not outlive this call.
    const AddVariable add = [&env](const std::string& spec, std::vector<std::string>* list) {
      return add_passed_variable(spec, env, list);
    };
    std::string why;
    if (o.app_file.empty()) {
      // A count of 0 stands for "no -n before the first program", which cannot be typed because -n
      // starts at 1.
      why = parse_app_parts(argc, argv, optind, have_np ? o.np : 0, kMaxNp, add, &o.parts);
    } else if (optind < argc) {
      why = "--app: the file gives the programs; no program after the options";
    } else if (have_np) {
      why = "--app: each line of the file gives its part's -n; -n is not taken with it";
    } else {
      why = read_app_file(o.app_file, read_file, kMaxNp, add, &o.parts);
    }
    if (!why.empty()) {
      p.fail(why);
      return result;
    }
    // One part from the command line does not settle the number of ranks: an allocation, a rank
    // file or the default may still do so. Several parts, or an application file even of one line,
    // add up to the job's size.
    if (o.parts.size() > 1 || !o.app_file.empty()) {
      // Summed in 64 bits because each part may be as large as kMaxNp, and thirteen parts of that
      // size would pass the range of a 32-bit number.
      int64_t total = 0;
      for (const AppPart& a : o.parts) total += a.np;
      if (total > kMaxNp) {
        p.fail("the parts' " + std::to_string(total) + " ranks are more than " +
               std::to_string(kMaxNp));
        return result;
      }
      // Replaces the first part's count, which -n had put here, by the sum: "-n 2 a : -n 6 b"
      // turns 2 into 8.
      o.np = static_cast<int32_t>(total);
      have_np = true;
    }
  }
  {
    const std::string why = apply_part_hosts(&o);
    // An explicit --launcher slurm is refused here, as Slurm takes its hosts from the allocation.
    // With auto, a part's hosts count as a host list given by hand when the launcher is chosen
    // below.
    if (!why.empty() || (!o.part_hosts.empty() && requested == Launcher::kSlurm)) {
      p.fail(why.empty() ? "a part's --hosts cannot be used with --launcher slurm" : why);
      return result;
    }
  }

  // Taken before the allocation can set have_np, as apply_rankfile is told whether the count was
  // asked for.
  const bool np_given = have_np;  // by -n or the parts, not by an allocation
  LauncherFacts facts;
  facts.in_allocation = in_slurm_allocation(env);
  facts.host_list_given = hosts_text != nullptr || hostfile != nullptr || !o.part_hosts.empty();
  facts.external_ranks = o.external_ranks;
  // A PBS, LSF or Grid Engine allocation is a host list the batch system
  // gave; one given by hand, Slurm's own, --launcher local and ranks
  // started by hand all set it aside.
  BatchAllocation batch;
  // Only auto and rsh get past the last two tests, so a batch system's variables cannot move a job
  // that was told to stay local or to use Slurm.
  if (!facts.host_list_given && !facts.in_allocation && !o.external_ranks &&
      requested != Launcher::kLocal && requested != Launcher::kSlurm) {
    std::string error;
    if (!read_batch_allocation(env, read_file, &batch, &error)) {
      p.fail(error);
      return result;
    }
    // An empty source means that no batch system was found, which is no error. Otherwise its hosts
    // are treated from here on as if the user had listed them, and choose_launcher has to be
    // called after this.
    if (!batch.source.empty()) {
      facts.host_list_given = true;
      o.batch_source = batch.source;
    }
  }
  const std::string why = choose_launcher(requested, facts, &o.launcher);
  if (!why.empty()) {
    p.fail(why);
    return result;
  }
  if (o.launcher == Launcher::kSlurm || !batch.source.empty()) {
    if (o.launcher == Launcher::kSlurm) {
      std::string error;
      if (!read_slurm_allocation(env, &o.allocation, &error)) {
        p.fail(error);
        return result;
      }
      // The nodes become the job's host list, so that the mapping and the later checks need not
      // know where the hosts came from.
      o.hosts = o.allocation.nodes;
    } else {
      o.hosts = batch.hosts;
    }
    // From here to the end of the block, slots is the number of ranks the allocation has room for,
    // in 64 bits so that the sum and the product below cannot wrap.
    int64_t slots = 0;
    for (const HostSlots& h : o.hosts) slots += h.slots;
    if (o.mapping.ppn > 0 && !o.oversubscribe) {
      // srun places no more tasks on a node than the allocation gives it.
      for (const HostSlots& h : o.hosts) {
        // Each node is checked by itself, since a total can fit while one small node does not:
        // "--ppn 4" on nodes of 6 and 2 slots is refused for the second.
        if (o.mapping.ppn > h.slots) {
          p.fail("--ppn " + std::to_string(o.mapping.ppn) + ": node '" + h.host + "' has " +
                 std::to_string(h.slots) + (h.slots == 1 ? " task" : " tasks") +
                 " in the allocation (--oversubscribe allows more)");
          return result;
        }
      }
    }
    // With --ppn the room is what that count gives, not what the nodes hold: "--ppn 2" on four
    // nodes of 8 slots makes 8, not 32.
    if (o.mapping.ppn > 0) slots = int64_t{o.mapping.ppn} * static_cast<int64_t>(o.hosts.size());
    // On those four nodes with a task count of 20, n is 20 without --ppn and 4 x 2 = 8 with it. A
    // missing task count leaves the 32 slots.
    if (!have_np) {
      // As srun: the allocation's task count, else a rank per slot.
      // With --ppn, as srun --ntasks-per-node: that many on every node.
      const int64_t n =
          o.allocation.ntasks > 0 && o.mapping.ppn == 0 ? o.allocation.ntasks : slots;
      // Checked before the cast below, which would otherwise cut off a larger number.
      if (n > kMaxNp) {
        p.fail("the allocation's " + std::to_string(n) + " tasks are more than " +
               std::to_string(kMaxNp) + " ranks");
        return result;
      }
      o.np = static_cast<int32_t>(n);
      have_np = true;
    }
    // Also covers a count given by -n or the parts. With --ppn 2 on four nodes, -n 9 is refused,
    // and the message speaks of --ppn because that, not the slots, was the limit.
    if (o.np > slots && !o.oversubscribe) {
      if (o.mapping.ppn > 0) {
        p.fail(std::to_string(o.np) + " ranks are more than --ppn " +
               std::to_string(o.mapping.ppn) + " on the allocation's " +
               std::to_string(o.hosts.size()) + " nodes (" + std::to_string(slots) +
               ") (--oversubscribe allows that)");
      } else {
        p.fail(std::to_string(o.np) + " ranks are more than the allocation's " +
               std::to_string(slots) + " slots (--oversubscribe allows that)");
      }
      return result;
    }
  }

  for (const std::string& why :
       {apply_rankfile(&o, np_given, bind_given, &have_np, read_file),
        default_rank_count(&o, &have_np, count_cpus)}) {
    // Both calls in the list have run, in the order written, before the first result is looked at.
    // The default count therefore sees what the rank file did to the options and to have_np, and
    // when both fail the rank file's reason is the one reported.
    if (!why.empty()) {
      p.fail(why);
      return result;
    }
  }
  // Nothing supplied a count by now: not -n, the parts, an allocation, the rank file or the
  // default.
  if (!have_np) {
    p.fail("missing option --np");
    return result;
  }
  {
    // Has to come after the steps that may change the number of ranks, the hosts or the mapping,
    // because it deals the ranks out with the final values. It does not look at --oversubscribe.
    const std::string why = max_slots_problem(o.np, o.hosts, o.mapping);
    if (!why.empty()) {
      p.fail(why);
      return result;
    }
  }
  if (stdin_text != nullptr) {
    if (strcmp(stdin_text, "all") == 0) {
      o.stdin_rank = kStdinAll;
    } else if (strcmp(stdin_text, "none") == 0) {
      o.stdin_rank = kStdinNone;
    } else {
      int64_t rank = 0;
      // Parsed once only to choose the message: text that is no number is told about 'all' and
      // 'none' too. A number that is too large passes on to int_option, which names the range.
      if (parse_int(stdin_text, &rank) == Number::kMalformed) {
        p.fail(std::string("--stdin: not a rank, 'all' or 'none': '") + stdin_text + "'");
        return result;
      }
      // The last rank is o.np - 1, so "--stdin 4" with four ranks is refused with the range 0 to
      // 3.
      if (!p.int_option("--stdin", stdin_text, 0, o.np - 1, &o.stdin_rank)) return result;
    }
  }
  if (o.external_ranks) {
    if (optind < argc) {
      p.fail("--external-ranks takes no program");
      return result;
    }
    // Looks at the settled list, not at the options as typed, so hosts from any source clash with
    // ranks that processes of this host start.
    if (!o.hosts.empty()) {
      p.fail("--external-ranks cannot be used with --hosts or --hostfile");
      return result;
    }
    // Ranks started by someone else get no PMI-1 socket, no PMIx server
    // and no input.
    o.pmi = false;
    o.pmix = false;
    // Set after --stdin was checked, so a wrong value there is still refused, while a valid one is
    // replaced.
    o.stdin_rank = kStdinNone;
    return result;
  }
  if (o.parts.empty()) {
    p.fail("missing program");
    return result;
  }
  // A single part runs the whole job, and its count may have come from an allocation or the
  // default after the part was read, so it is copied back. With several parts each already has its
  // own.
  o.parts[0].np = o.parts.size() == 1 ? o.np : o.parts[0].np;
  // Repeats the first part's command; with several parts the others are found only in o.parts.
  o.command = o.parts[0].command;
  return result;
}

std::string check_descriptor_budget(const Options& o, int64_t hard_limit, int64_t nr_open) {
  // Ranks are dealt out just as for the job itself, and the host with the most of them decides. An
  // empty return means that the job fits.
  const std::vector<HostShare> shares = ranks_per_host(o.np, o.hosts, "this host", o.mapping);
  size_t busiest = 0;
  for (size_t h = 0; h < shares.size(); ++h) {
    // The strict comparison keeps the first of several equally busy hosts, which is the one the
    // message names.
    if (shares[h].ranks > shares[busiest].ranks) busiest = h;
  }
  const int64_t ranks = shares.empty() ? 0 : shares[busiest].ranks;
  // One host of the list is counted as served without an agent. A job on one host has none, so the
  // subtraction cannot go below 0.
  const int64_t agents = shares.empty() ? 0 : static_cast<int64_t>(shares.size()) - 1;
  // Simulated ranks are started by someone else: a connection each.
  const bool simulated = o.external_ranks;
  StdinFeed feed = StdinFeed::kOne;
  if (o.stdin_rank == kStdinAll) feed = StdinFeed::kAll;
  // Comes last so that ranks started by someone else get no input feed, whatever stdin_rank says.
  if (o.stdin_rank == kStdinNone || simulated) feed = StdinFeed::kNone;
  const bool pmi = o.pmi && !simulated;
  // --output-filename's copies: two files held per rank.
  const int64_t copies = !o.output_filename.empty() && !o.output_files_only ? 2 : 0;
  // This puts the agents' descriptors and those of the busiest host's ranks into one process,
  // although the two may fall on different hosts. The estimate is then on the high side.
  const int64_t need = descriptors_needed(ranks, feed, pmi, agents, simulated, copies);
  if (need <= hard_limit) return "";
  // Hosts are assumed to share this host's limit: an agent serves its
  // host's ranks under the same budget.
  const int64_t most = max_local_ranks(hard_limit, feed, pmi, agents, simulated, copies);
  // The per-rank figure is not told how input is fed, so the extra descriptor for each rank under
  // kAll is added here. It only serves the message, not the decision above.
  const int64_t per = descriptors_per_rank(pmi, simulated, copies) + (feed == StdinFeed::kAll ? 1 : 0);
  std::string text = "-n " + std::to_string(o.np) + ": ";
  if (o.hosts.empty()) {
    text += "at most " + std::to_string(most) + " ranks";
  } else {
    text += std::to_string(ranks) + " ranks on host '" + shares[busiest].host + "', ";
    text += "at most " + std::to_string(most) + " ranks per host";
  }
  // Splits the need into a part that grows with the ranks and a fixed rest: 520 descriptors for
  // 100 ranks at 5 each would read "5 per rank, plus 20".
  text += " with the descriptor limit " + std::to_string(hard_limit) + " (" +
          std::to_string(per) + " per rank, plus " +
          std::to_string(need - ranks * per) + ")";
  // Linux lets no process raise its limit above nr_open, not even as root, so the advice in the
  // last return would not help here. A negative nr_open skips this test.
  if (nr_open >= 0 && need > nr_open) {
    return text + "; it needs " + std::to_string(need) +
           " descriptors, more than this host allows any process (" + std::to_string(nr_open) +
           " in /proc/sys/fs/nr_open): the job is too large for this host";
  }
  return text + "; raise the hard limit to " + std::to_string(need) + " (as root: ulimit -Hn " +
         std::to_string(need) + ") to run this job";
}

// Adding 19 before dividing by 20 rounds up: 30 ranks give 49 / 20 = 2, so 12 seconds on one host
// and 22 on several. A count of 0 or less gives the bare 10, or 20.
int32_t default_timeout(int32_t np, bool multi_host) {
  // The limit is counted from each rank's own hello, but the table goes out
  // only after the last rank's hello; the first rank therefore waits for
  // the launcher to start every other rank and for those to start up while
  // all of them share the CPUs. Spawning and starting a rank costs a few
  // milliseconds on a small machine and several times that under
  // sanitizers or load; 50 ms per rank leaves an order of magnitude of
  // margin (1024 local ranks: 62 s). The 10 s base covers slow program
  // start-up of small jobs, and remote starts add a connection set-up per
  // host (ssh authentication) that can take seconds. The result is never
  // below 5, so that heartbeats come at most once a second. A generous limit costs little: the liveness check
  // uses it too, and a rank that dies still ends the job at once through
  // its closed connection.
  const int64_t ranks = np > 0 ? np : 0;
  // At most 10 + 2^31 / 20 + 10: no overflow.
  return static_cast<int32_t>(10 + (ranks + 19) / 20 + (multi_host ? 10 : 0));
}

}  // namespace zr
