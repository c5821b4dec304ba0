#include "job.hpp"
#include "job_map.hpp"

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bootstrap.hpp"
#include "deadline_timer.hpp"
#include "event_loop.hpp"
#include "host_identity.hpp"
#include "host_server.hpp"
#include "job_assembly.hpp"
#include "job_end.hpp"
#include "job_report_writer.hpp"
#include "launch_plan.hpp"
#include "launcher_choice.hpp"
#include "link_frames.hpp"
#include "name_lookup.hpp"
#include "name_service.hpp"
#include "pmi1_kvs_merge.hpp"
#include "pmi1_process_mapping.hpp"
#include "pmix_collectives.hpp"
#include "pmix_fence_merge.hpp"
#include "progress_line.hpp"
#include "exported_env.hpp"
#include "rank_env.hpp"
#include "rank_spawner.hpp"
#include "remote_hosts.hpp"
#include "agent_path.hpp"
#include "serving_hosts.hpp"
#include "direct_modex.hpp"
#include "spawn_frames.hpp"
#include "spawn_router.hpp"
#include "split_words.hpp"
#include "stdin_router.hpp"
#include "stop_facts.hpp"
#include "stop_signals.hpp"
#include "stream_target.hpp"
#include "system_error.hpp"
#include "duration_text.hpp"

extern char** environ;

namespace zr {

namespace {

constexpr int64_t kProgressMs = 200;
constexpr int64_t kOutputStallMs = 1000;  // the ranks' last output waits this long for a reader
// Agents have this long after their ranks are gone to report and leave.
constexpr int64_t kAgentsLeaveMs = kRankGraceMs + 2000;
constexpr int64_t kShellsLeaveMs = 1000;
// After a spawn failed, how long the job may end by itself first.
constexpr int64_t kSpawnFailedGraceMs = 2000;

// Without --bind the job's bootstrap settles the listener's address later.
LaunchPlan plan_job(const Options& opt, const HostIdentity& self) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return make_plan(opt, self, resolve_ipv4,
                   job_id_seed(static_cast<uint32_t>(getpid()), ts.tv_sec, ts.tv_nsec));
}

Launcher settled_launcher(const Options& opt, const LaunchPlan& plan) {
  Launcher settled = Launcher::kLocal;
  const std::string why = settle_launcher(opt.launcher, plan.multi_host, &settled);
  if (!why.empty()) throw std::runtime_error(why);
  return settled;
}

// -x, as NAME=VALUE.
std::vector<std::string> passed_env(const Options& opt) {
  std::vector<std::string> out;
  for (const auto& [name, value] : passed_variables(opt.env_pass, environ)) {
    out.push_back(name + "=" + value);
  }
  return out;
}

// What every host is told of the job, less its ranks.
Launch job_launch(const Options& opt, const LaunchPlan& plan, const ServingHosts& serving,
                  Launcher launcher) {
  Launch l;
  l.nprocs = opt.np;
  l.job_id = plan.id;
  l.timeout_s = plan.timeout;
  l.flags = (opt.debugger_tables ? Launch::kDebuggerTables : 0) |
            (opt.aggregation ? Launch::kAggregation : 0) |
            (opt.tag_output ? Launch::kTagOutput : 0) | (opt.pmi ? Launch::kPmi : 0) |
            (opt.tag_host ? Launch::kTagHost : 0) |
            (opt.timestamp_output ? Launch::kTimestamp : 0) |
            (opt.oversubscribe ? Launch::kOversubscribeBinding : 0) |
            (opt.buffered_output ? Launch::kBufferedOutput : 0) |
            (opt.merge_stderr ? Launch::kMergeStderr : 0) |
            (opt.output_files_only ? Launch::kOutputFilesOnly : 0) |
            (opt.report_bindings || !opt.report.empty() ? Launch::kReportBindings : 0);
  l.bind_to = static_cast<int32_t>(opt.bind_to);
  l.cpus_per_rank = opt.cpus_per_rank;
  l.ranks_per_object = opt.ranks_per_object;
  if (opt.use_hwthread_cpus) l.flags |= Launch::kHwthreadSlots;
  l.working_dir = opt.wdir;
  if (l.working_dir.empty()) {
    char dir[PATH_MAX];
    if (getcwd(dir, sizeof dir) == nullptr) fail_setup("getcwd");
    l.working_dir = dir;
  }
  if (!opt.output_filename.empty()) {
    l.output_dir = opt.output_filename;
    if (l.output_dir[0] != '/') {
      char dir[PATH_MAX];
      if (getcwd(dir, sizeof dir) == nullptr) fail_setup("getcwd");
      l.output_dir = std::string(dir) + "/" + l.output_dir;
    }
  }
  l.stdout_pattern = opt.stdout_pattern;
  l.stderr_pattern = opt.stderr_pattern;
  l.argv = opt.command;
  // Once per host in its LAUNCH; this host's ranks start from the
  // launcher's environment already and take only -x (host_config).
  l.env = exported_environment(environ, opt.env_export, opt.env_list, passed_env(opt),
                               launcher == Launcher::kSlurm);
  for (size_t k = 1; k < opt.parts.size(); ++k) {
    const AppPart& part = opt.parts[k];
    LaunchApp a;
    a.argv = part.command;
    for (const auto& [name, value] : passed_variables(part.env_pass, environ)) {
      a.env.push_back(name + "=" + value);
    }
    a.working_dir = part.wdir;
    l.apps.push_back(std::move(a));
  }
  l.stdin_target = opt.stdin_rank;
  if (opt.pmi) l.pmi_process_mapping = pmi1_process_mapping(serving.serving_of_rank);
  if (opt.pmix) {
    l.flags |= Launch::kPmix;
    l.host_names.assign(static_cast<size_t>(serving.count), std::string());
    if (!serving.local_ranks.empty()) {
      const auto first = static_cast<size_t>(serving.local_ranks.front());
      l.host_names[0] = plan.placement.host_names[static_cast<size_t>(
          plan.placement.rank_host[first])];
    }
    for (const RemoteHost& r : serving.remote) {
      l.host_names[static_cast<size_t>(r.serving)] = r.name;
    }
    l.rank_runs = rank_runs(serving.serving_of_rank);
  }
  l.max_addrlen = opt.max_addrlen;
  return l;
}

std::string progress_subject(const Options& opt, const LaunchPlan& plan, Launcher launcher) {
  const size_t hosts = plan.placement.host_names.size();
  return std::to_string(opt.np) + " ranks on " + std::to_string(hosts) +
         (hosts == 1 ? " host (" : " hosts (") + launcher_name(launcher) + ")";
}

class Job final : private HostServerUp, private RemoteHostsUp {
 public:
  explicit Job(const Options& options);
  int run();

 private:
  // HostServerUp: the ranks of every host, this one's from its server and
  // the agents' through their links.
  void ranks_started(const std::vector<RankPid>& ranks) override;
  void rank_connected(int32_t rank) override {
    apply(end_.rank_connected(rank, monotonic_ms()));
  }
  void hellos_in(int host, std::vector<RankHello> hellos) override;
  void barrier_in(int host) override;
  void rank_finalized(int32_t rank) override;
  void job_aborted(int32_t rank, int32_t code, const std::string& words) override {
    apply(end_.job_aborted(rank, code, monotonic_ms(), words));
  }
  void rank_failed(int32_t rank, const std::string& reason) override {
    apply(end_.rank_failed(rank, reason, monotonic_ms()));
  }
  void rank_exited(int32_t rank, int32_t pid, int status, const std::string& note) override;
  void pmi_fence_in(int host, Pmi1Puts puts) override;
  void pmix_fence_in(int host, std::vector<uint8_t> data) override;
  void names_request(int host, NameRequest request) override;
  void pmix_collective_in(int host, PmixCollectiveIn request) override;
  void spawn_request(int host, SpawnRequest request) override;
  void spawn_started(int host, SpawnStarted started) override;
  void dmodex_request(int host, DmodexRequest request) override;
  void dmodex_data(int host, DmodexData data) override;
  void stdin_hold(int host, bool hold) override { stdin_->hold(host, hold); }
  void message(const std::string& text) override { say("zavare_run: " + text); }
  void ranks_done() override { end_job(0, "", "success"); }
  void ranks_bound(const std::vector<RankCpus>& ranks) override;
  // SIGUSR1, SIGUSR2, SIGTSTP, SIGCONT, SIGWINCH: to every rank on every
  // host; a SIGTSTP only where the stop can be resumed (core/terminal_stop).
  void pass_signal(int sig, bool from_terminal);

  // RemoteHostsUp: what only the agents give
  bool job_running() const override { return end_.phase() == EndPhase::kRunning; }
  void remote_output(int32_t rank, int stream, const char* bytes, size_t n) override;
  void remote_message(const std::string& line) override { say(line); }
  void remote_shell_output(const std::string& lines) override {
    progress_.clear();
    out_.write(-1, 2, lines.data(), lines.size());
  }
  void remote_failed(int status, const std::string& line, const char* outcome) override {
    end_job(status, line, outcome);
  }
  void remote_lost(int host) override;
  // To the serving host's server: this process's own, or an agent's.
  template <typename M>
  void to_host(int32_t host, const M& m, bool (HostServer::*here)(const M&));

  JobEndConfig end_config() const;
  // Where spawns may place: every serving host with its slots.
  std::vector<SpawnHost> spawn_hosts() const;
  void spawned_join(const SpawnLaunch& launch);
  bool serves_here() const { return serving_.count > static_cast<int>(serving_.remote.size()); }
  JobAssemblyConfig assembly_config() const;
  HostServerConfig host_config() const;
  void start_agents();
  void arm_progress_timer();

  void pause_links(bool pause);
  void apply(EndAction action);
  void end_job(int status, const std::string& text, const char* outcome) {
    apply(end_.end(status, text, outcome, monotonic_ms()));
  }
  void before_wait();
  void say(const std::string& line);
  // -v: where the job is, with the time since the launcher started.
  void phase(const std::string& what);
  double since_start(int64_t ms) const { return static_cast<double>(ms - start_ms_) / 1000.0; }

  Options opt_;
  int64_t start_ms_;
  HostIdentity self_;
  LaunchPlan plan_;
  Launcher launcher_;
  ServingHosts serving_;
  Launch launch_;  // what every host is told, less its ranks
  std::vector<std::string> base_env_;  // without the job's variables

  EventLoop loop_;
  StreamTarget out_;
  std::unique_ptr<StopSignals> signals_;
  std::unique_ptr<StopSignals> passed_signals_;
  StopFactsHere stop_facts_;
  std::unique_ptr<HostServer> here_;  // this host's ranks, or the simulated ones
  std::unique_ptr<Pmi1KvsMerge> pmi_;  // the PMI-1 fence across hosts
  std::unique_ptr<PmixFenceMerge> pmix_;  // the PMIx fence across hosts
  NameService names_;  // what ranks publish, for every host, for the whole job
  std::unique_ptr<PmixCollectives> collectives_;  // PMIx connects across hosts
  std::unique_ptr<SpawnRouter> spawns_;           // PMIx spawns
  std::unique_ptr<RemoteHosts> remote_;
  std::unique_ptr<StdinRouter> stdin_;
  bool spawned_all_ = false;
  JobAssembly assembly_;
  JobEnd end_;
  ProgressLine progress_;
  // Destroyed first: what its processes said last still reaches the
  // job's output through remote_.
  std::unique_ptr<Bootstrap> bootstrap_;

  JobTimes times_;
  std::vector<std::string> rank_cpus_;  // per rank, as its host reported them
  bool replied_ = false;
  bool links_paused_ = false;
  bool done_ = false;
  int64_t leave_by_ms_ = -1;   // once every rank ended: the agents' last moment
  int64_t shells_by_ms_ = -1;  // once every link is done: the remote shells' last moment
  std::unique_ptr<DeadlineTimer> end_timer_;
};

JobAssemblyConfig Job::assembly_config() const {
  JobAssemblyConfig a;
  a.nprocs = opt_.np;
  a.debugger_tables = opt_.debugger_tables;
  a.aggregation = opt_.aggregation;
  for (int32_t r = 0; r < opt_.np; ++r) a.rank_hosts.push_back(plan_.rank_host(r));
  a.hosts = serving_.count;
  a.rank_host_index = serving_.serving_of_rank;
  return a;
}

JobEndConfig Job::end_config() const {
  JobEndConfig c;
  c.nprocs = opt_.np;
  for (int32_t r = 0; r < opt_.np; ++r) c.rank_hosts.push_back(plan_.rank_host(r));
  c.timeout_s = plan_.timeout;
  c.start_ms = start_ms_;
  c.walltime_ms = opt_.walltime > 0 ? seconds_ms(opt_.walltime) : -1;
  c.linger_ms = opt_.linger >= 0 ? seconds_ms(opt_.linger) : -1;
  c.grace_ms = kRankGraceMs;
  return c;
}

Job::Job(const Options& options)
    : opt_(options),
      start_ms_(monotonic_ms()),
      self_(this_host_identity()),
      plan_(plan_job(options, self_)),
      launcher_(settled_launcher(opt_, plan_)),
      serving_(serving_hosts(opt_, plan_)),
      launch_(job_launch(opt_, plan_, serving_, launcher_)),
      out_(loop_, STDOUT_FILENO, STDERR_FILENO),
      // Both read plan_, serving_ and start_ms_, all set by now.
      assembly_(assembly_config()),
      end_(end_config()),
      progress_(STDERR_FILENO, options.np, progress_subject(opt_, plan_, launcher_)) {
  base_env_ = inherited_environment(environ);
  BootstrapConfig bc;
  bc.agents = serving_.remote.size();
  bc.rsh = opt_.rsh;
  bc.allocation_nodes = opt_.allocation.nodes.size();
  bc.base_env = base_env_;
  bc.verbose = opt_.verbose;
  bootstrap_ = make_bootstrap(
      launcher_, bc, loop_,
      [this](const std::vector<std::string>& argv, const std::vector<std::string>& env,
             int in_fd, int out_fd, int err_fd) {
        return here_->start_other(argv, env, in_fd, out_fd, err_fd,
                                  [this](int32_t, pid_t pid, int status) {
                                       bootstrap_->reaped(pid, status);
                                     });
      });
  // Before anything listens on it.
  if (opt_.bind.empty()) bootstrap_->settle_listen_address(self_, &plan_);

  if (opt_.pmix) launch_.universe = SpawnPlacer(spawn_hosts()).universe();
  HostServerConfig here = host_config();
  const std::string too_few = HostServer::raise_descriptor_limit(
      here, static_cast<int64_t>(serving_.remote.size()), opt_.np);
  if (!too_few.empty()) throw std::runtime_error(too_few);
  signals_ = std::make_unique<StopSignals>(loop_, [this](int sig) {
    apply(end_.signal_received(sig, monotonic_ms()));
  });
  passed_signals_ = std::make_unique<StopSignals>(
      loop_, [this](const ReceivedSignal& s) { pass_signal(s.sig, s.from_kernel); },
      std::initializer_list<int>{SIGUSR1, SIGUSR2, SIGTSTP, SIGCONT, SIGWINCH});
  if (opt_.pmi) {
    // Serving hosts, not host names: names that are all this host share
    // its memory.
    pmi_ = std::make_unique<Pmi1KvsMerge>(serving_.count);
  }
  if (opt_.pmix) {
    pmix_ = std::make_unique<PmixFenceMerge>(serving_.count);
    collectives_ = std::make_unique<PmixCollectives>(serving_.serving_of_rank, serving_.count);
    SpawnRouter::Hooks hooks;
    hooks.launch = [this](const SpawnLaunch& l) {
      if (!remote_->empty()) remote_->send_all(shared_bytes(encode(l)));
      if (serves_here()) here_->spawn_launch(l);
    };
    hooks.go = [this](const SpawnGo& g) {
      if (!remote_->empty()) remote_->send_all(shared_bytes(encode(g)));
      if (serves_here()) here_->spawn_go(g);
    };
    hooks.answer = [this](const SpawnAnswer& a) { to_host(a.host, a, &HostServer::spawn_answer); };
    hooks.joined = [this](const SpawnLaunch& l) { spawned_join(l); };
    hooks.abandoned = [this](const SpawnLaunch& l) {
      end_.never_started(l.first, l.first + static_cast<int32_t>(l.proc_host.size()));
    };
    hooks.say = [this](const std::string& line) { say(line); };
    hooks.failed = [this](int32_t) {
      // The rank that asked learns why from its call. The others that took
      // part in it (MPI_Comm_spawn is collective) wait in a collective of
      // their own library that the failed call never joins: after a moment
      // for the asker to report, the job ends, as under mpirun.
      loop_.add_timer(monotonic_ms() + kSpawnFailedGraceMs, [this] {
        if (end_.phase() == EndPhase::kRunning) {
          end_job(1, "zavare_run: a spawn failed; ending the job, whose ranks in that spawn cannot go on",
                  "spawn failed");
        }
      });
    };
    spawns_ = std::make_unique<SpawnRouter>(
        SpawnPlacer(spawn_hosts()), SpawnBook(pmi_kvsname(plan_.id), opt_.np, serving_.count),
        std::move(hooks));
  }
  HostServerUp& ranks_up = *this;
  here_ = std::make_unique<HostServer>(loop_, std::move(here), out_, ranks_up);
  RemoteHostsUp& remote_up = *this;
  remote_ = std::make_unique<RemoteHosts>(loop_, plan_, serving_.remote, *bootstrap_, ranks_up,
                                          remote_up);
  stdin_ = std::make_unique<StdinRouter>(loop_, opt_.stdin_rank, plan_, serving_.count, *here_,
                                         *remote_);
  loop_.add_before_wait([this] { before_wait(); });
  end_timer_ = std::make_unique<DeadlineTimer>(
      loop_, [this] { return end_.next_deadline_ms(); },
      [this](int64_t now) { apply(end_.on_tick(now)); });
  out_.on_room([this](int) { pause_links(false); });
}

// ---- Starting ---------------------------------------------------------

HostServerConfig Job::host_config() const {
  HostServerConfig c;
  c.launch = launch_;
  c.launch.env = passed_env(opt_);
  c.host_name = plan_.self_name;
  c.launch.ranks = launch_ranks(serving_.local_ranks, plan_);
  c.host = 0;
  c.bind = plan_.bind;
  c.base_env = base_env_;
  c.external_ranks = opt_.external_ranks;
  return c;
}

void Job::start_agents() {
  if (remote_->empty()) return;
  phase("starting " + std::to_string(serving_.remote.size()) + " agent(s) with " +
        launcher_name(launcher_) + "; LAUNCH carries " + std::to_string(launch_.env.size()) +
        " environment variable(s)");
  remote_->start(opt_.agent.empty() ? agent_next_to(own_executable()) : opt_.agent, launch_);
}

// Wakes the loop so that the progress line is redrawn while nothing else
// happens; a timer of its own each time, so that nothing refers to itself.
void Job::arm_progress_timer() {
  loop_.add_timer(monotonic_ms() + kProgressMs, [this] {
    if (end_.phase() == EndPhase::kRunning) arm_progress_timer();
  });
}

int Job::run() {
  if (progress_.enabled()) arm_progress_timer();
  phase(progress_subject(opt_, plan_, launcher_) +
        (opt_.batch_source.empty() ? "" : ", hosts from " + opt_.batch_source) +
        "; ranks here listen on " + plan_.bind +
        ":" + std::to_string(here_->port()) +
        (plan_.agents_bind.empty() ? "" : ", agents' listener on every address"));
  if (opt_.display_map || opt_.verbose) say(job_map(opt_, plan_));
  // Remote shells take longest to get going: first.
  start_agents();
  if (end_.phase() == EndPhase::kRunning) here_->start_ranks();
  if (end_.phase() == EndPhase::kRunning) {
    times_.spawned = since_start(monotonic_ms());
    phase("this host's ranks started");
  }
  spawned_all_ = true;
  while (!done_) {
    if (loop_.run_once(-1) < 0) {
      end_job(1, "zavare_run: " + errno_text("epoll_wait"), "launcher error");
    }
  }
  progress_.clear();
  times_.end = since_start(monotonic_ms());
  bootstrap_->kill_rest();
  bootstrap_->finish();
  here_->sweep();
  here_->finish_output();
  const std::string unwritten = write_job_report(
      opt_, make_job_report(opt_, plan_, launcher_, end_.exit_status(), end_.outcome(), times_,
                            end_, rank_cpus_, spawns_ != nullptr ? &spawns_->book() : nullptr));
  if (!unwritten.empty()) out_.say(unwritten);
  out_.drain(kOutputStallMs);
  return end_.exit_status();
}

// ---- Job-wide events ----------------------------------------------------

void Job::ranks_started(const std::vector<RankPid>& ranks) {
  for (const RankPid& p : ranks) end_.rank_started(p.rank, p.pid);
}

void Job::pass_signal(int sig, bool from_terminal) {
  if (sig == SIGTSTP) {
    const StopVerdict verdict = judge_stop(stop_facts_.facts(from_terminal));
    if (verdict != StopVerdict::kStop) {
      phase(stop_verdict_text(verdict));
      return;
    }
  }
  if (end_.phase() == EndPhase::kRunning) {
    here_->pass_signal(sig);
    remote_->pass_signal(sig);
  }
  if (sig == SIGTSTP) {
    // The ranks first, then this process, as the terminal asked; SIGCONT
    // resumes it and comes here next to resume them.
    progress_.clear();
    kill(getpid(), SIGSTOP);
  }
}

void Job::ranks_bound(const std::vector<RankCpus>& ranks) {
  rank_cpus_.resize(static_cast<size_t>(opt_.np));
  for (const RankCpus& c : ranks) {
    if (c.rank < 0 || c.rank >= opt_.np) continue;
    const bool slotted = static_cast<size_t>(c.rank) < opt_.rank_slots.size() &&
                         !opt_.rank_slots[static_cast<size_t>(c.rank)].empty();
    const char* how = opt_.bind_to == BindTo::kNone && !slotted ? " (not bound)" : "";
    rank_cpus_[static_cast<size_t>(c.rank)] = c.cpus;
    if (opt_.report_bindings) {
      say("zavare_run: rank " + std::to_string(c.rank) + " on " + plan_.rank_host(c.rank) +
          ": cpus " + c.cpus + how);
    }
  }
}

void Job::hellos_in(int host, std::vector<RankHello> hellos) {
  if (end_.phase() != EndPhase::kRunning) return;
  const std::string error = assembly_.add_hellos(host, std::move(hellos));
  if (!error.empty()) {
    end_job(1, "zavare_run: " + error, "rank failed");
    return;
  }
  if (!assembly_.complete() || replied_) return;
  replied_ = true;
  const int64_t now = monotonic_ms();
  times_.hellos = since_start(now);
  here_->deliver_reply(assembly_.reply());
  if (!remote_->empty()) {
    // One frame, sent to every agent from the same buffer.
    remote_->send_all(shared_bytes(
        encode(Reply{std::vector<uint8_t>(assembly_.reply()->begin(), assembly_.reply()->end())})));
  }
  end_.tables_sent(now);
  times_.tables = since_start(now);
  phase("every rank said hello; tables sent");
}

void Job::barrier_in(int host) {
  if (end_.phase() != EndPhase::kRunning) return;
  std::string error;
  if (!assembly_.barrier_in(host, &error)) {
    if (!error.empty()) end_job(1, "zavare_run: " + error, "rank failed");
    return;
  }
  here_->release_barrier();
  if (!remote_->empty()) remote_->send_all(shared_bytes(encode(BarrierRelease{})));
}

void Job::pmi_fence_in(int host, Pmi1Puts puts) {
  if (pmi_ == nullptr || end_.phase() != EndPhase::kRunning) return;
  const std::string error = pmi_->add(host, std::move(puts));
  if (!error.empty()) {
    end_job(1, "zavare_run: " + error, "rank failed");
    return;
  }
  if (!pmi_->complete()) return;
  phase("every host is in the PMI-1 fence; merged keys sent");
  const SharedPmi1Puts merged = pmi_->take();
  // Encoded once for every agent.
  if (!remote_->empty()) remote_->send_all(shared_bytes(encode_pmi_fence_out(*merged)));
  here_->pmi_fence_out(*merged);
}

void Job::pmix_fence_in(int host, std::vector<uint8_t> data) {
  if (pmix_ == nullptr || end_.phase() != EndPhase::kRunning) return;
  const std::string error = pmix_->add(host, std::move(data));
  if (!error.empty()) {
    end_job(1, "zavare_run: " + error, "rank failed");
    return;
  }
  if (!pmix_->complete()) return;
  const std::vector<uint8_t> merged = pmix_->take();
  // Encoded once for every agent.
  if (!remote_->empty()) remote_->send_all(shared_bytes(encode(PmixFenceOut{merged})));
  here_->pmix_fence_out(merged);
}

template <typename M>
void Job::to_host(int32_t host, const M& m, bool (HostServer::*here)(const M&)) {
  // Serving host 0 is this process's own server, unless it serves no
  // rank: then the agents count from 0.
  const bool serves_here = serving_.count > static_cast<int>(serving_.remote.size());
  if (host == 0 && serves_here) {
    ((*here_).*here)(m);
  } else {
    remote_->send_to(host, shared_bytes(encode(m)));
  }
}

void Job::names_request(int host, NameRequest request) {
  if (end_.phase() != EndPhase::kRunning) return;
  request.host = host;
  for (const NameAnswer& a : names_.request(std::move(request))) {
    to_host(a.host, a, &HostServer::names_answer);
  }
}

void Job::pmix_collective_in(int host, PmixCollectiveIn request) {
  if (collectives_ == nullptr || end_.phase() != EndPhase::kRunning) return;
  request.host = host;
  for (const PmixCollectiveOut& o : collectives_->add(std::move(request))) {
    to_host(o.host, o, &HostServer::pmix_collective_out);
  }
}

std::vector<SpawnHost> Job::spawn_hosts() const {
  std::vector<std::string> names(static_cast<size_t>(serving_.count));
  for (size_t s = 0; s < names.size() && s < launch_.host_names.size(); ++s) names[s] = launch_.host_names[s];
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  return zr::spawn_hosts(names, opt_.hosts, plan_.placement.host_names, plan_.placement.rank_host,
                         serving_.serving_of_rank, static_cast<int32_t>(cpus > 0 ? cpus : 1));
}

void Job::spawned_join(const SpawnLaunch& l) {
  std::vector<std::string> hosts, names;
  for (size_t i = 0; i < l.proc_host.size(); ++i) {
    const int32_t s = l.proc_host[i];
    // The serving host's place in the host list, as the job's checks know it.
    int host = 0;
    for (const RemoteHost& r : serving_.remote) {
      if (r.serving == s) host = r.host;
    }
    if (s == 0 && serves_here() && !serving_.local_ranks.empty()) {
      host = plan_.placement.rank_host[static_cast<size_t>(serving_.local_ranks.front())];
    }
    plan_.placement.rank_host.push_back(host);
    hosts.push_back(plan_.host_label(host));
    names.push_back("rank " + std::to_string(i) + " of spawn " + std::to_string(l.spawn));
  }
  end_.add_processes(hosts, names);
  collectives_->add_processes(l.proc_host);
  phase("spawn " + std::to_string(l.spawn) + " from " + spawns_->book().name(l.parent) + ": " +
        std::to_string(l.proc_host.size()) + " process(es) placed");
}

void Job::dmodex_request(int host, DmodexRequest request) {
  if (collectives_ == nullptr || end_.phase() != EndPhase::kRunning) return;
  // The collectives know every process's host: the job's ranks and every spawn's.
  const int32_t at = collectives_->host_of(request.target);
  if (at < 0 || at == host) {
    // Its own host's library had it, or nobody will.
    to_host(host, DmodexAnswer{request.id, false, {}}, &HostServer::dmodex_answer);
    return;
  }
  to_host(at, DmodexFetch{host, request.id, request.target}, &HostServer::dmodex_fetch);
}

void Job::dmodex_data(int, DmodexData data) {
  if (end_.phase() != EndPhase::kRunning || data.host < 0 || data.host >= serving_.count) return;
  to_host(data.host, DmodexAnswer{data.id, data.ok, std::move(data.data)}, &HostServer::dmodex_answer);
}

void Job::spawn_request(int host, SpawnRequest request) {
  if (spawns_ == nullptr) return;
  request.host = host;
  if (end_.phase() != EndPhase::kRunning) spawns_->stop();
  spawns_->request(std::move(request));
}

void Job::spawn_started(int host, SpawnStarted started) {
  if (spawns_ == nullptr || end_.phase() != EndPhase::kRunning) return;
  started.host = host;
  spawns_->started(started);
}

void Job::remote_lost(int host) {
  names_.host_lost(host);
  if (spawns_ != nullptr) spawns_->host_lost(host);
  if (collectives_ == nullptr || end_.phase() != EndPhase::kRunning) return;
  for (const PmixCollectiveOut& o : collectives_->host_lost(host)) {
    to_host(o.host, o, &HostServer::pmix_collective_out);
  }
}

void Job::rank_finalized(int32_t rank) {
  if (end_.has_finalized(rank)) return;
  end_.rank_finalized(rank);
  times_.last_finalize = since_start(monotonic_ms());
}

void Job::rank_exited(int32_t rank, int32_t pid, int status, const std::string& note) {
  if (end_.rank_status(rank)) return;
  if (rank >= opt_.np && spawns_ != nullptr) spawns_->process_ended(rank);
  if (collectives_ != nullptr && end_.phase() == EndPhase::kRunning) {
    for (const PmixCollectiveOut& o : collectives_->process_ended(rank)) {
      to_host(o.host, o, &HostServer::pmix_collective_out);
    }
  }
  if (pid > 0) end_.rank_started(rank, pid);
  apply(end_.rank_exited(rank, status, monotonic_ms(), note));
}

void Job::remote_output(int32_t rank, int stream, const char* bytes, size_t n) {
  progress_.clear();
  out_.write(rank, stream, bytes, n);
  // Agents wait while the launcher's own streams are full.
  if (out_.any_full()) pause_links(true);
}

void Job::pause_links(bool pause) {
  if (pause == links_paused_) return;
  if (!pause && out_.any_full()) return;
  links_paused_ = pause;
  remote_->pause(pause);
}

// ---- How the job ends -----------------------------------------------------

void Job::apply(EndAction action) {
  if (action == EndAction::kTerminate) {
    if (!end_.message().empty()) say(end_.message());
    here_->end(SIGTERM);
    // Ranks still waiting for a name are ended with the rest.
    names_.drop_waits();
    if (collectives_ != nullptr) collectives_->drop();
    if (spawns_ != nullptr) spawns_->stop();
    stdin_->stop();
    remote_->terminate();
  } else if (action == EndAction::kKill) {
    here_->end(SIGKILL);
    remote_->kill();
  }
}

void Job::before_wait() {
  // Past the end only the bootstrap's own end is awaited (finish).
  if (done_) return;
  const int64_t now = monotonic_ms();
  if (progress_.enabled() && end_.phase() == EndPhase::kRunning) {
    progress_.update(now, end_.ranks_started(), end_.ranks_connected(), end_.ranks_finalized());
  }
  stdin_->before_wait(spawned_all_, end_.phase() == EndPhase::kRunning);
  if (end_.phase() == EndPhase::kDone && leave_by_ms_ < 0) {
    // Every rank has ended: the agents are told to leave, and get a moment.
    leave_by_ms_ = now + kAgentsLeaveMs;
    remote_->leave();
    loop_.add_timer(leave_by_ms_, [] {});
  }
  if (leave_by_ms_ >= 0) {
    // Once the links are done, remote shells get a moment to close their
    // sessions themselves; the sweep takes those that do not.
    if (shells_by_ms_ < 0 && remote_->links_done()) {
      shells_by_ms_ = now + kShellsLeaveMs;
      loop_.add_timer(shells_by_ms_, [] {});
    }
    const bool shells_done = bootstrap_->running() == 0;
    if (now >= leave_by_ms_ || (shells_by_ms_ >= 0 && (shells_done || now >= shells_by_ms_))) {
      done_ = true;
      loop_.add_timer(now, [] {});  // the coming wait must not block
      return;
    }
  }
}

void Job::say(const std::string& line) {
  progress_.clear();
  out_.say(line);
}

void Job::phase(const std::string& what) {
  if (opt_.verbose) say("zavare_run: " + seconds_text(monotonic_ms() - start_ms_) + " s: " + what);
}

}  // namespace

int run_job(const Options& options) {
  Job job(options);
  return job.run();
}

}  // namespace zr
