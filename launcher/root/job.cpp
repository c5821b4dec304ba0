#include "job.hpp"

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
#include "descriptor_budget.hpp"
#include "descriptor_limit.hpp"
#include "event_loop.hpp"
#include "host_identity.hpp"
#include "job_assembly.hpp"
#include "job_end.hpp"
#include "job_records.hpp"
#include "job_report_writer.hpp"
#include "launch_plan.hpp"
#include "launcher_choice.hpp"
#include "link_frames.hpp"
#include "peer_check.hpp"
#include "pmi_root.hpp"
#include "progress_line.hpp"
#include "rank_env.hpp"
#include "rank_service.hpp"
#include "rank_spawner.hpp"
#include "remote_hosts.hpp"
#include "rsh_bootstrap.hpp"
#include "serving_hosts.hpp"
#include "stdin_router.hpp"
#include "stop_signals.hpp"
#include "stream_target.hpp"
#include "system_error.hpp"

extern char** environ;

namespace zr {

namespace {

constexpr int64_t kProgressMs = 200;
constexpr int64_t kOutputStallMs = 1000;  // the ranks' last output waits this long for a reader
// Agents have this long after their ranks are gone to report and leave.
constexpr int64_t kAgentsLeaveMs = kRankGraceMs + 2000;
constexpr int64_t kShellsLeaveMs = 1000;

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

std::string progress_subject(const Options& opt, const LaunchPlan& plan, Launcher launcher) {
  const size_t hosts = plan.placement.host_names.size();
  return std::to_string(opt.np) + " ranks on " + std::to_string(hosts) +
         (hosts == 1 ? " host (" : " hosts (") + launcher_name(launcher) + ")";
}

class Job final : public RankServiceUp, private RemoteHostsUp, private PmiRootUp {
 public:
  explicit Job(const Options& options);
  int run();
  void arm_progress_timer();

  // RankServiceUp: the ranks of this host
  void rank_connected(int32_t rank) override { connected(rank); }
  void hellos_in(std::vector<RankHello> hellos) override { host_hellos(0, std::move(hellos)); }
  void barrier_in() override { host_barrier(0); }
  void rank_finalized(int32_t rank) override { finalized(rank); }
  void rank_failed(int32_t rank, const std::string& reason, bool connection_lost) override {
    apply(end_.rank_failed(rank, reason, connection_lost, monotonic_ms()));
  }
  void job_aborted(int32_t rank, int32_t code) override {
    apply(end_.job_aborted(rank, code, monotonic_ms()));
  }
  void rank_exited(int32_t rank, pid_t pid, int status) override;
  void message(const std::string& text) override { say("zavare_run: " + text); }
  void connection_closed() override;

 private:
  // RemoteHostsUp: the ranks of the agents' hosts
  bool job_running() const override { return end_.phase() == EndPhase::kRunning; }
  void remote_rank_started(int32_t rank, int32_t pid) override;
  void remote_rank_connected(int32_t rank) override { connected(rank); }
  void remote_hellos(int serving, std::vector<RankHello> hellos) override {
    host_hellos(serving, std::move(hellos));
  }
  void remote_barrier_in(int serving) override { host_barrier(serving); }
  void remote_rank_finalized(int32_t rank) override { finalized(rank); }
  void remote_job_aborted(int32_t rank, int32_t code) override { job_aborted(rank, code); }
  void remote_rank_failed(int32_t rank, const std::string& reason) override {
    // The agent waited for the rank's end already: no second wait here.
    apply(end_.rank_failed(rank, reason, false, monotonic_ms()));
  }
  void remote_rank_exited(int32_t rank, int32_t pid, int status, const std::string& note) override {
    ended(rank, pid, status, note);
  }
  void remote_output(int32_t rank, int stream, const char* bytes, size_t n) override;
  bool remote_pmi_fence_in(int serving, Pmi1Puts puts) override;
  void remote_message(const std::string& line) override { say(line); }
  void remote_shell_output(const std::string& lines) override {
    progress_.clear();
    out_.write(-1, 2, lines.data(), lines.size());
  }
  void remote_failed(int status, const std::string& line, const char* outcome) override {
    end_job(status, line, outcome);
  }

  // PmiRootUp: PMI-1, this host's ranks and the fence across hosts
  void pmi_finalized(int32_t rank) override { finalized(rank); }
  void pmi_failed(int32_t rank, const std::string& what) override {
    apply(end_.rank_failed(rank, what, false, monotonic_ms()));
  }
  void pmi_aborted(int32_t rank, int32_t code, const std::string& message) override {
    apply(end_.job_aborted(rank, code, monotonic_ms(), message));
  }
  void pmi_fence_failed(const std::string& line) override { end_job(1, line, "rank failed"); }
  void pmi_fence_out(const SharedBytes& frame) override { remote_->send_all(frame); }

  JobEndConfig end_config() const;
  JobAssemblyConfig assembly_config() const;
  RankServiceConfig service_config() const;
  Launch launch_template() const;
  void start_agents();
  void spawn_rank(int32_t rank);

  // Job-wide events, from this host's service or an agent.
  void connected(int32_t rank);
  void host_hellos(int serving, std::vector<RankHello> hellos);
  void host_barrier(int serving);
  void finalized(int32_t rank);
  void ended(int32_t rank, int32_t pid, int status, const std::string& note);

  void pause_links(bool pause);
  void apply(EndAction action);
  void end_job(int status, const std::string& text, const char* outcome) {
    apply(end_.end(status, text, outcome, monotonic_ms()));
  }
  void before_wait();
  void say(const std::string& line);
  double since_start(int64_t ms) const { return static_cast<double>(ms - start_ms_) / 1000.0; }

  Options opt_;
  int64_t start_ms_;
  HostIdentity self_;
  LaunchPlan plan_;
  Launcher launcher_;
  ServingHosts serving_;
  std::string cwd_;
  std::vector<std::string> base_env_;
  Variables passed_;
  JobVariables job_vars_;  // what every local rank is told of the job

  EventLoop loop_;
  StreamTarget out_;
  std::unique_ptr<StopSignals> signals_;
  std::unique_ptr<RankService> service_;
  std::unique_ptr<PmiRoot> pmi_;
  std::unique_ptr<RemoteHosts> remote_;
  std::unique_ptr<StdinRouter> stdin_;
  bool spawned_all_ = false;
  JobAssembly assembly_;
  JobEnd end_;
  ProgressLine progress_;
  // Destroyed first: what its processes said last still reaches the
  // job's output through remote_.
  std::unique_ptr<Bootstrap> bootstrap_;

  std::vector<RankRecord> records_;
  JobTimes times_;
  int32_t started_ = 0;
  int32_t connected_ = 0;
  int32_t finalized_ = 0;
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
  c.walltime_ms = opt_.walltime > 0 ? static_cast<int64_t>(opt_.walltime * 1000) : -1;
  c.linger_ms = opt_.linger >= 0 ? static_cast<int64_t>(opt_.linger * 1000) : -1;
  c.grace_ms = kRankGraceMs;
  c.exit_status_wait_ms = kExitStatusWaitMs;
  return c;
}

Job::Job(const Options& options)
    : opt_(options),
      start_ms_(monotonic_ms()),
      self_(this_host_identity()),
      plan_(plan_job(options, self_)),
      launcher_(settled_launcher(opt_, plan_)),
      serving_(serving_hosts(opt_, plan_)),
      out_(loop_, STDOUT_FILENO, STDERR_FILENO),
      // Both read plan_, serving_ and start_ms_, all set by now.
      assembly_(assembly_config()),
      end_(end_config()),
      progress_(STDERR_FILENO, options.np, progress_subject(opt_, plan_, launcher_)),
      records_(static_cast<size_t>(options.np)) {
  char dir[PATH_MAX];
  if (getcwd(dir, sizeof dir) == nullptr) fail_setup("getcwd");
  cwd_ = dir;
  base_env_ = inherited_environment(environ);
  passed_ = passed_variables(opt_.env_pass, environ);
  BootstrapConfig bc;
  bc.agents = serving_.remote.size();
  bc.rsh = opt_.rsh;
  bc.allocation_nodes = opt_.allocation.nodes.size();
  bc.base_env = base_env_;
  bootstrap_ = make_bootstrap(
      launcher_, bc, loop_,
      [this](const std::vector<std::string>& argv, const std::vector<std::string>& env,
             int in_fd, int out_fd, int err_fd) {
        return service_->start_other(argv, env, in_fd, out_fd, err_fd,
                                     [this](int32_t, pid_t pid, int status) {
                                       bootstrap_->reaped(pid, status);
                                     });
      });
  // Before anything listens on it.
  if (opt_.bind.empty()) bootstrap_->settle_listen_address(self_, &plan_);

  StdinFeed feed = StdinFeed::kNone;
  if (opt_.stdin_rank == kStdinAll) feed = StdinFeed::kAll;
  if (opt_.stdin_rank >= 0 && opt_.stdin_rank < opt_.np && !opt_.external_ranks &&
      plan_.rank_here(opt_.stdin_rank)) {
    feed = StdinFeed::kOne;
  }
  const int64_t need =
      opt_.external_ranks
          ? descriptors_needed(opt_.np, StdinFeed::kNone, false, 0, /*simulated=*/true)
          : descriptors_needed(static_cast<int64_t>(serving_.local_ranks.size()), feed, opt_.pmi,
                               static_cast<int64_t>(serving_.remote.size()));
  const std::string too_few = raise_descriptor_limit(need, opt_.np);
  if (!too_few.empty()) throw std::runtime_error(too_few);
  signals_ = std::make_unique<StopSignals>(loop_, [this](int sig) {
    apply(end_.signal_received(sig, monotonic_ms()));
  });
  service_ = std::make_unique<RankService>(loop_, service_config(), out_, *this);
  job_vars_ = service_->job_variables(plan_.id, plan_.timeout);
  if (opt_.pmi && !opt_.external_ranks) {
    PmiRootConfig pc;
    pc.nprocs = opt_.np;
    pc.job_id = plan_.id;
    pc.local_ranks = serving_.local_ranks;
    pc.serving_of_rank = serving_.serving_of_rank;
    pc.hosts = serving_.count;
    PmiRootUp& up = *this;
    pmi_ = std::make_unique<PmiRoot>(loop_, std::move(pc), up);
  }
  RemoteHostsUp& remote_up = *this;
  remote_ = std::make_unique<RemoteHosts>(loop_, plan_, serving_.remote, *bootstrap_, remote_up);
  stdin_ = std::make_unique<StdinRouter>(loop_, opt_.stdin_rank, opt_.external_ranks, plan_,
                                         *service_, *remote_);
  loop_.add_before_wait([this] { before_wait(); });
  end_timer_ = std::make_unique<DeadlineTimer>(
      loop_, [this] { return end_.next_deadline_ms(); },
      [this](int64_t now) { apply(end_.on_tick(now)); });
  out_.on_room([this](int) { pause_links(false); });
}

RankServiceConfig Job::service_config() const {
  RankServiceConfig c;
  c.bind = plan_.bind;
  c.external_ranks = opt_.external_ranks;
  c.tag_output = opt_.tag_output;
  c.working_dir = opt_.wdir;
  c.stdin_all = opt_.stdin_rank == kStdinAll;
  c.stdin_rank = opt_.stdin_rank >= 0 ? opt_.stdin_rank : -1;
  RankServerConfig& s = c.server;
  s.nprocs = opt_.np;
  s.local_ranks = serving_.local_ranks;
  s.debugger_tables = opt_.debugger_tables;
  s.aggregation = opt_.aggregation;
  s.max_addrlen = opt_.max_addrlen;
  s.hello_timeout_ms = int64_t{plan_.timeout} * 1000;
  s.silence_limit_ms = int64_t{plan_.timeout} * 1000;
  return c;
}

// ---- Starting ---------------------------------------------------------

Launch Job::launch_template() const {
  Launch l;
  l.nprocs = opt_.np;
  l.job_id = plan_.id;
  l.timeout_s = plan_.timeout;
  l.flags = (opt_.debugger_tables ? Launch::kDebuggerTables : 0) |
            (opt_.aggregation ? Launch::kAggregation : 0) |
            (opt_.tag_output ? Launch::kTagOutput : 0) | (pmi_ != nullptr ? Launch::kPmi : 0);
  l.working_dir = opt_.wdir.empty() ? cwd_ : opt_.wdir;
  l.argv = opt_.command;
  for (const auto& [name, value] : passed_) l.env.push_back(name + "=" + value);
  l.stdin_target = opt_.stdin_rank;
  if (pmi_ != nullptr) l.pmi_process_mapping = pmi_->process_mapping();
  l.max_addrlen = opt_.max_addrlen;
  return l;
}

void Job::start_agents() {
  if (remote_->empty()) return;
  remote_->start(opt_.agent.empty() ? agent_next_to(own_executable()) : opt_.agent,
                 launch_template());
}

void Job::spawn_rank(int32_t rank) {
  const char* failed = "fork";
  const pid_t pid = service_->start_rank(
      rank, opt_.command,
      rank_environment(base_env_, passed_, job_vars_, rank, plan_.placement.smp_id[rank],
                       plan_.placement.smp_process[rank]),
      &failed, pmi_ != nullptr ? pmi_->channel() : nullptr);
  if (pid < 0) {
    end_job(1, "zavare_run: cannot start rank " + std::to_string(rank) + ": " + errno_text(failed),
            "spawn failed");
    return;
  }
  records_[static_cast<size_t>(rank)].pid = pid;
  ++started_;
  end_.rank_started(rank, pid);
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
  if (opt_.external_ranks) {
    // Whoever starts the ranks needs these; flushed before any rank exists.
    printf("ZAVARE_HOST=%s ZAVARE_PORT=%d ZAVARE_NPROCS=%d ZAVARE_ID=%d ZAVARE_TIMEOUT=%d\n",
           plan_.bind.c_str(), service_->port(), opt_.np, plan_.id, plan_.timeout);
    fflush(stdout);
  }
  // Remote shells take longest to get going: first.
  start_agents();
  // Serve the ranks that already started while the rest are being started,
  // so that the backlog drains and no early rank waits on the last fork.
  int batch = 0;
  const std::vector<int32_t>& local = serving_.local_ranks;
  for (size_t i = 0; i < local.size() && !opt_.external_ranks; ++i) {
    if (end_.phase() != EndPhase::kRunning) break;
    spawn_rank(local[i]);
    if (++batch % kSpawnBatch == 0 && loop_.run_once(0) < 0) {
      end_job(1, "zavare_run: " + errno_text("epoll_wait"), "launcher error");
    }
  }
  if (end_.phase() == EndPhase::kRunning) times_.spawned = since_start(monotonic_ms());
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
  service_->sweep();
  service_->finish_output();
  const std::string unwritten =
      write_job_report(opt_, make_job_report(opt_, plan_, launcher_, end_.exit_status(),
                                             end_.outcome(), times_, records_));
  if (!unwritten.empty()) out_.say(unwritten);
  out_.drain(kOutputStallMs);
  return end_.exit_status();
}

// ---- Job-wide events ----------------------------------------------------

void Job::connected(int32_t rank) {
  RankRecord& r = records_[static_cast<size_t>(rank)];
  if (r.connected) return;
  r.connected = true;
  ++connected_;
  apply(end_.rank_connected(rank, monotonic_ms()));
}

void Job::host_hellos(int serving, std::vector<RankHello> hellos) {
  if (end_.phase() != EndPhase::kRunning) return;
  const std::string error = assembly_.add_hellos(serving, std::move(hellos));
  if (!error.empty()) {
    end_job(1, "zavare_run: " + error, "rank failed");
    return;
  }
  if (!assembly_.complete() || replied_) return;
  replied_ = true;
  const int64_t now = monotonic_ms();
  times_.hellos = since_start(now);
  if (!serving_.local_ranks.empty() || opt_.external_ranks) {
    service_->deliver_reply(assembly_.reply());
  }
  if (!remote_->empty()) {
    // One frame, sent to every agent from the same buffer.
    remote_->send_all(shared_bytes(
        encode(Reply{std::vector<uint8_t>(assembly_.reply()->begin(), assembly_.reply()->end())})));
  }
  end_.tables_sent(now);
  times_.tables = since_start(now);
}

void Job::host_barrier(int serving) {
  if (end_.phase() != EndPhase::kRunning) return;
  std::string error;
  if (!assembly_.barrier_in(serving, &error)) {
    if (!error.empty()) end_job(1, "zavare_run: " + error, "rank failed");
    return;
  }
  if (!serving_.local_ranks.empty() || opt_.external_ranks) service_->release_barrier();
  if (!remote_->empty()) remote_->send_all(shared_bytes(encode(BarrierRelease{})));
}

void Job::finalized(int32_t rank) {
  RankRecord& r = records_[static_cast<size_t>(rank)];
  if (r.finalized) return;
  r.finalized = true;
  ++finalized_;
  assembly_.rank_finalized(rank);
  end_.rank_finalized(rank);
  times_.last_finalize = since_start(monotonic_ms());
}

void Job::ended(int32_t rank, int32_t pid, int status, const std::string& note) {
  RankRecord& r = records_[static_cast<size_t>(rank)];
  if (r.status) return;
  r.status = status;
  if (pid > 0) r.pid = pid;
  // A rank that spoke PMI-1 and left without its finalize took part in the
  // job as much as one that connected.
  apply(end_.rank_exited(rank, status, r.connected || !note.empty(), r.finalized, monotonic_ms(),
                         note));
}

void Job::rank_exited(int32_t rank, pid_t pid, int status) {
  std::string note;
  // What it sent before it ended counts before its end is judged.
  if (pmi_ != nullptr && pmi_->channel() != nullptr) note = pmi_->channel()->ended_note(rank);
  ended(rank, static_cast<int32_t>(pid), status, note);
}

void Job::remote_rank_started(int32_t rank, int32_t pid) {
  RankRecord& r = records_[static_cast<size_t>(rank)];
  r.pid = pid;
  ++started_;
  end_.rank_started(rank, pid);
}

void Job::remote_output(int32_t rank, int stream, const char* bytes, size_t n) {
  progress_.clear();
  out_.write(rank, stream, bytes, n);
  // Agents wait while the launcher's own streams are full.
  if (out_.any_full()) pause_links(true);
}

bool Job::remote_pmi_fence_in(int serving, Pmi1Puts puts) {
  if (pmi_ == nullptr) return false;
  pmi_->fence_in(serving, std::move(puts));
  return true;
}

void Job::connection_closed() {
  // Simulated ranks have no process whose end would end the job.
  if (!opt_.external_ranks || end_.phase() != EndPhase::kRunning) return;
  if (service_->all_finalized() && service_->open_connections() == 0) {
    end_job(0, "", "success");
  }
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
    if (pmi_ != nullptr) pmi_->end();
    service_->end(kRankGraceMs);
    stdin_->stop();
    remote_->terminate();
  } else if (action == EndAction::kKill) {
    service_->kill_now();
    remote_->kill();
  }
}

void Job::before_wait() {
  // Past the end only the bootstrap's own end is awaited (finish).
  if (done_) return;
  const int64_t now = monotonic_ms();
  if (progress_.enabled() && end_.phase() == EndPhase::kRunning) {
    progress_.update(now, started_, connected_, finalized_);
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

}  // namespace

int run_job(const Options& options) {
  Job job(options);
  return job.run();
}

}  // namespace zr
