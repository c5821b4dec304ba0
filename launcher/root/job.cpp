#include "job.hpp"

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent_links.hpp"
#include "deadline_timer.hpp"
#include "descriptor_budget.hpp"
#include "descriptor_limit.hpp"
#include "event_loop.hpp"
#include "facing_address.hpp"
#include "frame_link.hpp"
#include "host_identity.hpp"
#include "job_assembly.hpp"
#include "job_end.hpp"
#include "job_report.hpp"
#include "launch_plan.hpp"
#include "link_frames.hpp"
#include "peer_check.hpp"
#include "progress_line.hpp"
#include "rank_env.hpp"
#include "rank_service.hpp"
#include "rank_spawner.hpp"
#include "rsh_bootstrap.hpp"
#include "slurm_bootstrap.hpp"
#include "stdin_source.hpp"
#include "stream_target.hpp"

extern char** environ;

namespace zr {

namespace {

constexpr int64_t kProgressMs = 200;
constexpr int64_t kOutputStallMs = 1000;  // the ranks' last output waits this long for a reader
// Agents have this long after their ranks are gone to report and leave.
constexpr int64_t kAgentsLeaveMs = kRankGraceMs + 2000;
constexpr int64_t kShellsLeaveMs = 1000;
// srun ends its step a few seconds after it is told to.
constexpr int64_t kStepCancelMs = 8000;

std::string errno_text(const char* call) { return std::string(call) + ": " + strerror(errno); }

[[noreturn]] void fail_setup(const char* call) { throw std::runtime_error(errno_text(call)); }

LaunchPlan plan_job(const Options& opt) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  const HostIdentity self = this_host_identity();
  LaunchPlan plan = make_plan(opt, self, resolve_ipv4,
                              job_id_seed(static_cast<uint32_t>(getpid()), ts.tv_sec, ts.tv_nsec));
  if (opt.launcher == Launcher::kSlurm && opt.bind.empty()) {
    // zavare_run may run on a login host outside the allocation: what
    // matters is the address the nodes reach it at.
    plan.bind = address_facing(plan.placement.host_names, self, resolve_ipv4,
                               getenv("SLURM_LAUNCH_NODE_IPADDR"));
  }
  return plan;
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

// The signals that end the job, read through the loop.
class StopSignals {
 public:
  StopSignals(EventLoop& loop, std::function<void(int)> on_signal)
      : loop_(loop), on_signal_(std::move(on_signal)) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    if (sigprocmask(SIG_BLOCK, &set, &old_mask_) != 0) fail_setup("sigprocmask");
    fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd_ < 0) fail_setup("signalfd");
    if (loop_.watch(fd_, EPOLLIN, [this](uint32_t) { read_all(); }) != 0) fail_setup("epoll_ctl");
  }
  ~StopSignals() {
    loop_.unwatch(fd_);
    close(fd_);
    sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
  }

 private:
  void read_all() {
    signalfd_siginfo info;
    while (read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      on_signal_(static_cast<int>(info.ssi_signo));
    }
  }
  EventLoop& loop_;
  std::function<void(int)> on_signal_;
  int fd_ = -1;
  sigset_t old_mask_{};
};

// What the launcher knows of every rank, wherever it runs.
struct RankRecord {
  int32_t pid = 0;
  bool connected = false;
  bool finalized = false;
  std::optional<int> status;  // wait status once it ended
};

// An agent: the host it serves, the ranks it runs, its link once proven.
struct AgentHost {
  int host = -1;     // placement index
  int serving = -1;  // index among the hosts that serve ranks
  std::string name;
  std::vector<int32_t> ranks;
  std::unique_ptr<FrameLink> link;
  bool linked = false;     // proven once
  bool link_done = false;  // linked, then the link ended
  bool shell_done = false;
  int32_t running = 0;     // ranks started and not yet ended
};

class Job final : public RankServiceUp {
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
  JobEndConfig end_config() const;
  RankServiceConfig service_config() const;
  void plan_agents();
  void check_remote_start() const;
  void start_agents();
  void spawn_rank(int32_t rank);

  // Job-wide events, from this host's service or an agent.
  void connected(int32_t rank);
  void host_hellos(int serving, std::vector<RankHello> hellos);
  void host_barrier(int serving);
  void finalized(int32_t rank);
  void ended(int32_t rank, int32_t pid, int status);

  // Agents.
  void agent_linked(int agent, std::unique_ptr<FrameLink> link);
  void agent_frame(AgentHost& a, Frame&& f);
  void agent_lost(AgentHost& a, const std::string& why);
  void shell_exited(int host, int status);
  void start_srun(const std::string& agent);
  void srun_exited(int status);
  void end_step();
  void agents_late();
  bool links_done() const;
  void to_agents(const SharedBytes& frame, bool (*want)(const AgentHost&) = nullptr);
  void pause_links(bool pause);

  // Standard input.
  void start_stdin();
  void stdin_bytes(const char* bytes, size_t n);
  void stdin_end();
  bool stdin_blocked() const;

  void apply(EndAction action);
  void end_job(int status, const std::string& text, const char* outcome) {
    apply(end_.end(status, text, outcome, monotonic_ms()));
  }
  void before_wait();
  void say(const std::string& line);
  void write_report_file();
  double since_start(int64_t ms) const { return static_cast<double>(ms - start_ms_) / 1000.0; }

  Options opt_;
  int64_t start_ms_;
  LaunchPlan plan_;
  Launcher launcher_;
  std::string cwd_;
  std::vector<std::string> base_env_;
  Variables passed_;
  std::vector<std::string> rsh_;
  std::vector<int32_t> local_ranks_;
  std::vector<AgentHost> agents_;
  std::vector<int> agent_of_host_;  // placement index -> agent index, or -1
  int local_hosts_ = 0;             // 1 when this host serves ranks
  std::string secret_;

  EventLoop loop_;
  StreamTarget out_;
  std::unique_ptr<StopSignals> signals_;
  std::unique_ptr<RankService> service_;
  std::unique_ptr<AgentLinks> links_;
  std::unique_ptr<RshBootstrap> shells_;
  std::unique_ptr<SlurmBootstrap> srun_;
  std::unique_ptr<StdinSource> stdin_;
  bool stdin_started_ = false;
  bool stdin_paused_ = false;
  bool spawned_all_ = false;
  JobAssembly assembly_;
  JobEnd end_;
  ProgressLine progress_;

  std::vector<RankRecord> records_;
  int32_t started_ = 0;
  int32_t connected_ = 0;
  int32_t finalized_ = 0;
  bool replied_ = false;
  bool links_paused_ = false;
  bool done_ = false;
  int64_t leave_by_ms_ = -1;  // once every rank ended: the agents' last moment
  int64_t shells_by_ms_ = -1;  // once every link is done: the remote shells' last moment
  std::unique_ptr<DeadlineTimer> end_timer_;
  std::optional<double> t_spawned_, t_hellos_, t_tables_, t_last_finalize_, t_end_;
};

JobAssemblyConfig assembly_config(const Options& opt, const LaunchPlan& plan, int hosts,
                                  const std::vector<int32_t>& serving_of_rank) {
  JobAssemblyConfig a;
  a.nprocs = opt.np;
  a.debugger_tables = opt.debugger_tables;
  a.aggregation = opt.aggregation;
  for (int32_t r = 0; r < opt.np; ++r) a.rank_hosts.push_back(plan.rank_host(r));
  a.hosts = hosts;
  a.rank_host_index = serving_of_rank;
  return a;
}

// Which serving host each rank reports through: this host first (when it
// has ranks), then the agents in host order.
std::vector<int32_t> serving_of_ranks(const Options& opt, const LaunchPlan& plan, int* hosts) {
  const size_t n = plan.placement.host_names.size();
  bool any_here = opt.external_ranks;
  for (int32_t r = 0; r < opt.np && !any_here; ++r) any_here = plan.rank_here(r);
  std::vector<int32_t> serving_of_host(n, -1);
  int next = any_here ? 1 : 0;
  // A host of the list that gets no rank (fewer ranks than slots) serves
  // nothing: the table must not wait for it.
  for (int32_t r = 0; r < opt.np; ++r) {
    const auto h = static_cast<size_t>(plan.placement.rank_host[r]);
    if (serving_of_host[h] >= 0) continue;
    serving_of_host[h] = plan.host_here[h] || opt.external_ranks ? 0 : next++;
  }
  *hosts = next;
  std::vector<int32_t> out(static_cast<size_t>(opt.np));
  for (int32_t r = 0; r < opt.np; ++r) {
    out[static_cast<size_t>(r)] = serving_of_host[static_cast<size_t>(plan.placement.rank_host[r])];
  }
  return out;
}

JobAssembly make_assembly(const Options& opt, const LaunchPlan& plan) {
  int hosts = 1;
  std::vector<int32_t> serving = serving_of_ranks(opt, plan, &hosts);
  return JobAssembly(assembly_config(opt, plan, hosts, serving));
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
      plan_(plan_job(options)),
      launcher_(settled_launcher(opt_, plan_)),
      out_(loop_, STDOUT_FILENO, STDERR_FILENO),
      assembly_(make_assembly(opt_, plan_)),
      end_([this] {
        // end_config reads plan_ and start_ms_, both set by now.
        return end_config();
      }()),
      progress_(STDERR_FILENO, options.np, progress_subject(opt_, plan_, launcher_)),
      records_(static_cast<size_t>(options.np)) {
  char dir[PATH_MAX];
  if (getcwd(dir, sizeof dir) == nullptr) fail_setup("getcwd");
  cwd_ = dir;
  base_env_ = inherited_environment(environ);
  passed_ = passed_variables(opt_.env_pass, environ);
  rsh_ = split_words(opt_.rsh);
  plan_agents();
  check_remote_start();

  StdinFeed feed = StdinFeed::kNone;
  if (opt_.stdin_rank == kStdinAll) feed = StdinFeed::kAll;
  if (opt_.stdin_rank >= 0 && opt_.stdin_rank < opt_.np && !opt_.external_ranks &&
      plan_.rank_here(opt_.stdin_rank)) {
    feed = StdinFeed::kOne;
  }
  const int64_t need =
      opt_.external_ranks
          ? descriptors_needed(opt_.np, StdinFeed::kNone, false, 0, /*simulated=*/true)
          : descriptors_needed(static_cast<int64_t>(local_ranks_.size()), feed, opt_.pmi,
                               static_cast<int64_t>(agents_.size()));
  const std::string too_few = raise_descriptor_limit(need, opt_.np);
  if (!too_few.empty()) throw std::runtime_error(too_few);
  signals_ = std::make_unique<StopSignals>(loop_, [this](int sig) {
    apply(end_.signal_received(sig, monotonic_ms()));
  });
  service_ = std::make_unique<RankService>(loop_, service_config(), out_, *this);
  loop_.add_before_wait([this] { before_wait(); });
  end_timer_ = std::make_unique<DeadlineTimer>(
      loop_, [this] { return end_.next_deadline_ms(); },
      [this](int64_t now) { apply(end_.on_tick(now)); });
  out_.on_room([this](int) { pause_links(false); });
}

void Job::plan_agents() {
  agent_of_host_.assign(plan_.placement.host_names.size(), -1);
  int hosts = 1;
  const std::vector<int32_t> serving = serving_of_ranks(opt_, plan_, &hosts);
  for (int32_t r = 0; r < opt_.np; ++r) {
    const int h = plan_.placement.rank_host[r];
    if (opt_.external_ranks || plan_.host_here[h]) {
      local_ranks_.push_back(r);
      local_hosts_ = 1;
      continue;
    }
    int& a = agent_of_host_[static_cast<size_t>(h)];
    if (a < 0) {
      a = static_cast<int>(agents_.size());
      agents_.emplace_back();
      agents_.back().host = h;
      agents_.back().serving = serving[static_cast<size_t>(r)];
      agents_.back().name = plan_.placement.host_names[h];
    }
    agents_[static_cast<size_t>(a)].ranks.push_back(r);
  }
}

void Job::check_remote_start() const {
  if (launcher_ == Launcher::kRsh && !agents_.empty() && rsh_.empty()) throw std::runtime_error("--rsh names no command");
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
  s.local_ranks = local_ranks_;
  s.debugger_tables = opt_.debugger_tables;
  s.aggregation = opt_.aggregation;
  s.max_addrlen = opt_.max_addrlen;
  s.hello_timeout_ms = int64_t{plan_.timeout} * 1000;
  s.silence_limit_ms = int64_t{plan_.timeout} * 1000;
  return c;
}

// ---- Starting ---------------------------------------------------------

void Job::start_agents() {
  if (agents_.empty()) return;
  secret_ = make_job_secret();
  AgentLinks::Config lc;
  lc.bind = plan_.bind;
  lc.secret = secret_;
  for (const AgentHost& a : agents_) lc.hosts.push_back(a.name);
  lc.hello_limit_ms = int64_t{plan_.timeout} * 1000;
  links_ = std::make_unique<AgentLinks>(
      loop_, lc,
      [this](int agent, std::unique_ptr<FrameLink> link) { agent_linked(agent, std::move(link)); },
      [this](const std::string& text) { message(text); },
      [this](int agent, const std::string& version) {
        end_job(1,
                "zavare_run: zavare_agent on " + agents_[static_cast<size_t>(agent)].name +
                    " is version " + version + ", zavare_run is " ZAVARE_VERSION,
                "agent failed");
      });
  const std::string agent = opt_.agent.empty() ? agent_next_to(own_executable()) : opt_.agent;
  if (launcher_ == Launcher::kSlurm) {
    start_srun(agent);
    return;
  }
  shells_ = std::make_unique<RshBootstrap>(
      loop_,
      [this](const std::vector<std::string>& argv, int in_fd, int out_fd, int err_fd) {
        return service_->start_other(argv, base_env_, in_fd, out_fd, err_fd,
                                     [this](int32_t, pid_t pid, int status) {
                                       int host = -1;
                                       if (shells_->exited(pid, &host)) shell_exited(host, status);
                                     });
      },
      [this](int, const std::string& lines) {
        progress_.clear();
        out_.write(-1, 2, lines.data(), lines.size());
      });
  for (size_t i = 0; i < agents_.size() && end_.phase() == EndPhase::kRunning; ++i) {
    AgentHost& a = agents_[i];
    const std::string failed = shells_->start(
        static_cast<int>(i), rsh_agent_argv(rsh_, a.name, agent, links_->connect_address()),
        secret_);
    if (!failed.empty()) {
      a.shell_done = true;
      end_job(1, "zavare_run: cannot start the remote shell for " + a.name + ": " + failed,
              "spawn failed");
    }
  }
  if (plan_.timeout > 0) {
    loop_.add_timer(start_ms_ + int64_t{plan_.timeout} * 1000, [this] { agents_late(); });
  }
}

void Job::start_srun(const std::string& agent) {
  srun_ = std::make_unique<SlurmBootstrap>(
      loop_,
      [this](const std::vector<std::string>& argv, const std::vector<std::string>& env, int in_fd,
             int out_fd, int err_fd) {
        return service_->start_other(argv, env, in_fd, out_fd, err_fd,
                                     [this](int32_t, pid_t pid, int status) {
                                       if (srun_->exited(pid)) srun_exited(status);
                                     });
      },
      [this](const std::string& lines) {
        progress_.clear();
        out_.write(-1, 2, lines.data(), lines.size());
      });
  std::vector<std::string> nodes;
  for (const AgentHost& a : agents_) nodes.push_back(a.name);
  const bool whole = nodes.size() == opt_.allocation.nodes.size();
  const std::string failed =
      srun_->start(srun_agent_argv("srun", nodes, whole, agent, links_->connect_address()),
                   srun_environment(base_env_, secret_));
  if (!failed.empty()) {
    for (AgentHost& a : agents_) a.shell_done = true;
    end_job(1, "zavare_run: cannot start srun for the agents: " + failed, "spawn failed");
    return;
  }
  if (plan_.timeout > 0) {
    loop_.add_timer(start_ms_ + int64_t{plan_.timeout} * 1000, [this] { agents_late(); });
  }
}

void Job::srun_exited(int status) {
  std::string unlinked, linked;
  for (AgentHost& a : agents_) {
    a.shell_done = true;
    if (!a.linked) {
      a.link_done = true;
      unlinked += (unlinked.empty() ? "" : ", ") + a.name;
    } else if (!a.link_done) {
      linked += (linked.empty() ? "" : ", ") + a.name;
    }
  }
  if (end_.phase() != EndPhase::kRunning) return;
  const int code = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : exit_status_for(status);
  if (!unlinked.empty()) {
    end_job(code,
            "zavare_run: srun " + wait_status_text(status) + " before zavare_agent connected from " +
                unlinked,
            "agent failed");
  } else if (!linked.empty()) {
    // The step is gone, and the agents on these nodes with it.
    end_job(code,
            "zavare_run: srun " + wait_status_text(status) + " while zavare_agent ran on " + linked,
            "agent failed");
  }
}

// The step's end takes whatever of the job is left on any node.
void Job::end_step() {
  if (srun_ == nullptr || !srun_->running()) return;
  srun_->cancel_step();
  const int64_t give_up = monotonic_ms() + kStepCancelMs;
  loop_.add_timer(give_up, [] {});
  while (srun_->running() && monotonic_ms() < give_up) {
    if (loop_.run_once(-1) < 0 && errno != EINTR) break;
  }
}

void Job::spawn_rank(int32_t rank) {
  JobVariables job;
  job.host = plan_.bind;
  job.port = service_->port();
  job.nprocs = opt_.np;
  job.id = plan_.id;
  job.timeout = plan_.timeout;
  job.debugger_tables = opt_.debugger_tables;
  job.aggregation = opt_.aggregation;
  const char* failed = "fork";
  const pid_t pid = service_->start_rank(
      rank, opt_.command,
      rank_environment(base_env_, passed_, job, rank, plan_.placement.smp_id[rank],
                       plan_.placement.smp_process[rank]),
      &failed);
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
  for (size_t i = 0; i < local_ranks_.size() && !opt_.external_ranks; ++i) {
    if (end_.phase() != EndPhase::kRunning) break;
    spawn_rank(local_ranks_[i]);
    if (++batch % kSpawnBatch == 0 && loop_.run_once(0) < 0) {
      end_job(1, "zavare_run: " + errno_text("epoll_wait"), "launcher error");
    }
  }
  if (end_.phase() == EndPhase::kRunning) t_spawned_ = since_start(monotonic_ms());
  spawned_all_ = true;
  while (!done_) {
    if (loop_.run_once(-1) < 0) {
      end_job(1, "zavare_run: " + errno_text("epoll_wait"), "launcher error");
    }
  }
  progress_.clear();
  t_end_ = since_start(monotonic_ms());
  if (shells_ != nullptr) shells_->signal_all(SIGKILL);
  end_step();
  service_->sweep();
  service_->finish_output();
  write_report_file();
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
  t_hellos_ = since_start(now);
  if (local_hosts_ != 0) service_->deliver_reply(assembly_.reply());
  if (!agents_.empty()) {
    // One frame, sent to every agent from the same buffer.
    to_agents(std::make_shared<const std::vector<unsigned char>>(
        encode(Reply{std::vector<uint8_t>(assembly_.reply()->begin(), assembly_.reply()->end())})));
  }
  end_.tables_sent(now);
  t_tables_ = since_start(now);
}

void Job::host_barrier(int serving) {
  if (end_.phase() != EndPhase::kRunning) return;
  std::string error;
  if (!assembly_.barrier_in(serving, &error)) {
    if (!error.empty()) end_job(1, "zavare_run: " + error, "rank failed");
    return;
  }
  if (local_hosts_ != 0) service_->release_barrier();
  if (!agents_.empty()) {
    to_agents(std::make_shared<const std::vector<unsigned char>>(encode(BarrierRelease{})));
  }
}

void Job::finalized(int32_t rank) {
  RankRecord& r = records_[static_cast<size_t>(rank)];
  if (r.finalized) return;
  r.finalized = true;
  ++finalized_;
  assembly_.rank_finalized(rank);
  end_.rank_finalized(rank);
  t_last_finalize_ = since_start(monotonic_ms());
}

void Job::ended(int32_t rank, int32_t pid, int status) {
  RankRecord& r = records_[static_cast<size_t>(rank)];
  if (r.status) return;
  r.status = status;
  if (pid > 0) r.pid = pid;
  apply(end_.rank_exited(rank, status, r.connected, r.finalized, monotonic_ms()));
}

void Job::rank_exited(int32_t rank, pid_t pid, int status) {
  ended(rank, static_cast<int32_t>(pid), status);
}

void Job::connection_closed() {
  // Simulated ranks have no process whose end would end the job.
  if (!opt_.external_ranks || end_.phase() != EndPhase::kRunning) return;
  if (service_->all_finalized() && service_->open_connections() == 0) {
    end_job(0, "", "success");
  }
}

// ---- Agents -------------------------------------------------------------

void Job::agent_linked(int agent, std::unique_ptr<FrameLink> link) {
  AgentHost& a = agents_[static_cast<size_t>(agent)];
  a.link = std::move(link);
  a.linked = true;
  a.link->on_frame([this, agent](Frame&& f) { agent_frame(agents_[static_cast<size_t>(agent)], std::move(f)); });
  a.link->on_closed([this, agent](const std::string& why) {
    agent_lost(agents_[static_cast<size_t>(agent)], why);
  });
  a.link->keep_alive_for(plan_.timeout);
  if (links_paused_) a.link->pause_reading();
  if (end_.phase() != EndPhase::kRunning) {
    a.link->send(encode(EndRanks{SIGKILL}));
    return;
  }
  Launch l;
  l.nprocs = opt_.np;
  l.job_id = plan_.id;
  l.timeout_s = plan_.timeout;
  l.flags = (opt_.debugger_tables ? Launch::kDebuggerTables : 0) |
            (opt_.aggregation ? Launch::kAggregation : 0) |
            (opt_.tag_output ? Launch::kTagOutput : 0) | (opt_.pmi ? Launch::kPmi : 0);
  l.working_dir = opt_.wdir.empty() ? cwd_ : opt_.wdir;
  l.argv = opt_.command;
  for (const auto& [name, value] : passed_) l.env.push_back(name + "=" + value);
  for (int32_t r : a.ranks) {
    l.ranks.push_back({r, plan_.placement.smp_id[r], plan_.placement.smp_process[r]});
  }
  l.stdin_target = opt_.stdin_rank == kStdinAll    ? Launch::kStdinAll
                   : opt_.stdin_rank == kStdinNone ? Launch::kStdinNone
                                                   : opt_.stdin_rank;
  a.link->send(encode(l));
}

namespace {

// A frame naming a rank that its agent does not run is a broken agent.
bool runs(const AgentHost& a, const std::vector<int>& rank_host, int32_t rank) {
  return rank >= 0 && static_cast<size_t>(rank) < rank_host.size() &&
         rank_host[static_cast<size_t>(rank)] == a.host;
}

}  // namespace

void Job::agent_frame(AgentHost& a, Frame&& f) {
  std::string error;
  int32_t bad_rank = -1;
  const auto& rank_host = plan_.placement.rank_host;
  auto check = [&](int32_t rank) {
    if (!runs(a, rank_host, rank)) bad_rank = rank;
    return bad_rank < 0;
  };
  switch (f.type) {
    case FrameType::kRanksStarted: {
      RanksStarted m;
      if (!decode(f, &m, &error)) break;
      for (const RankPid& p : m.ranks) {
        if (!check(p.rank)) break;
        RankRecord& r = records_[static_cast<size_t>(p.rank)];
        if (r.pid != 0) continue;
        r.pid = p.pid;
        ++started_;
        ++a.running;
        end_.rank_started(p.rank, p.pid);
      }
      break;
    }
    case FrameType::kRankConnected: {
      RankConnected m;
      if (decode(f, &m, &error) && check(m.rank)) connected(m.rank);
      break;
    }
    case FrameType::kHellos: {
      HostHellos m;
      if (!decode(f, &m, &error)) break;
      for (const RankHello& h : m.hellos) {
        if (!check(h.rank)) break;
      }
      if (bad_rank < 0) host_hellos(a.serving, std::move(m.hellos));
      break;
    }
    case FrameType::kBarrierIn: {
      BarrierIn m;
      if (decode(f, &m, &error)) host_barrier(a.serving);
      break;
    }
    case FrameType::kFinalized: {
      RankFinalized m;
      if (decode(f, &m, &error) && check(m.rank)) finalized(m.rank);
      break;
    }
    case FrameType::kAbort: {
      JobAbort m;
      if (decode(f, &m, &error) && check(m.rank)) job_aborted(m.rank, m.code);
      break;
    }
    case FrameType::kRankFailed: {
      RankFailed m;
      // The agent waited for the rank's end already: no second wait here.
      if (decode(f, &m, &error) && check(m.rank)) {
        apply(end_.rank_failed(m.rank, m.reason, false, monotonic_ms()));
      }
      break;
    }
    case FrameType::kRankExited: {
      RankExited m;
      if (!decode(f, &m, &error) || !check(m.rank)) break;
      if (!records_[static_cast<size_t>(m.rank)].status && a.running > 0) --a.running;
      ended(m.rank, m.pid, make_wait_status(m.kind == RankExited::kSignaled, m.value));
      break;
    }
    case FrameType::kMessage: {
      LinkMessage m;
      if (decode(f, &m, &error)) say("zavare_run: " + a.name + ": " + m.text);
      break;
    }
    case FrameType::kOutput: {
      zr::RankOutput m;
      if (!decode(f, &m, &error) || !check(m.rank)) break;
      progress_.clear();
      out_.write(m.rank, m.stream, reinterpret_cast<const char*>(m.bytes.data()), m.bytes.size());
      // Agents wait while the launcher's own streams are full.
      if (out_.any_full()) pause_links(true);
      break;
    }
    default:
      error = std::string("sent an unexpected ") + frame_type_name(f.type) + " frame";
  }
  if (bad_rank >= 0) error = "named rank " + std::to_string(bad_rank) + ", which it does not run";
  if (!error.empty() && end_.phase() == EndPhase::kRunning) {
    a.link->close();
    agent_lost(a, error);
  }
}

void Job::agent_lost(AgentHost& a, const std::string& why) {
  if (a.link_done) return;
  a.link_done = true;
  if (a.link != nullptr) a.link->close();
  const int64_t now = monotonic_ms();
  apply(end_.end(1, "zavare_run: zavare_agent on " + a.name + " " + why, "agent failed", now));
  // Its ranks went with it (their parent-death signal), or will when its
  // remote shell is gone; they report nothing more.
  for (int32_t rank : a.ranks) {
    RankRecord& r = records_[static_cast<size_t>(rank)];
    if (r.pid == 0 || r.status) continue;
    apply(end_.rank_exited(rank, make_wait_status(true, SIGKILL), r.connected, r.finalized, now));
  }
  a.running = 0;
  // Without its link the agent hears of the end only from its remote
  // shell's: a partitioned host must not keep the launcher waiting.
  const int index = static_cast<int>(&a - agents_.data());
  if (srun_ != nullptr) {
    // One agent cannot be taken from a step: the job's end ends the step.
    return;
  }
  if (shells_ != nullptr && !a.shell_done) {
    shells_->close_input(index);
    killpg(shells_->pid(index), SIGTERM);
  }
}

void Job::shell_exited(int host, int status) {
  AgentHost& a = agents_[static_cast<size_t>(host)];
  a.shell_done = true;
  if (!a.linked) {
    a.link_done = true;
    end_job(exit_status_for(status),
            "zavare_run: the remote shell for " + a.name + " " + wait_status_text(status) +
                " before zavare_agent connected",
            "agent failed");
  }
  // A shell that ends after its agent connected: the link says the rest.
}

void Job::agents_late() {
  if (end_.phase() != EndPhase::kRunning) return;
  std::string late;
  for (const AgentHost& a : agents_) {
    if (!a.linked && !a.shell_done) late += (late.empty() ? "" : ", ") + a.name;
  }
  if (late.empty()) return;
  end_job(1,
          "zavare_run: zavare_agent did not connect within " + std::to_string(plan_.timeout) +
              " s from " + late + "; raise --timeout if its hosts need longer",
          "agent failed");
}

bool Job::links_done() const {
  for (const AgentHost& a : agents_) {
    if (a.linked ? !a.link_done : !a.shell_done) return false;
  }
  return true;
}

void Job::to_agents(const SharedBytes& frame, bool (*want)(const AgentHost&)) {
  for (AgentHost& a : agents_) {
    if (a.link != nullptr && a.link->open() && (want == nullptr || want(a))) a.link->send(frame);
  }
}

void Job::pause_links(bool pause) {
  if (pause == links_paused_) return;
  if (!pause && out_.any_full()) return;
  links_paused_ = pause;
  for (AgentHost& a : agents_) {
    if (a.link == nullptr) continue;
    if (pause) {
      a.link->pause_reading();
    } else {
      a.link->resume_reading();
    }
  }
}

// ---- Standard input -------------------------------------------------------

void Job::start_stdin() {
  // Input is read only once every rank it goes to can take it: bytes read
  // earlier would miss the ranks not started yet.
  if (stdin_started_ || !spawned_all_ || end_.phase() != EndPhase::kRunning) return;
  const bool all = opt_.stdin_rank == kStdinAll;
  for (const AgentHost& a : agents_) {
    const bool target = all || (opt_.stdin_rank >= 0 &&
                                plan_.placement.rank_host[opt_.stdin_rank] == a.host);
    if (target && !a.linked) return;
  }
  stdin_started_ = true;
  if (opt_.external_ranks || opt_.stdin_rank == kStdinNone) return;
  stdin_ = std::make_unique<StdinSource>(
      loop_, STDIN_FILENO, [this](const char* bytes, size_t n) { stdin_bytes(bytes, n); },
      [this] { stdin_end(); });
}

void Job::stdin_bytes(const char* bytes, size_t n) {
  const bool all = opt_.stdin_rank == kStdinAll;
  const int target_host = all ? -1 : plan_.placement.rank_host[opt_.stdin_rank];
  if (all || plan_.host_here[target_host]) service_->feed_stdin(bytes, n);
  if (!agents_.empty()) {
    auto frame = std::make_shared<const std::vector<unsigned char>>(
        encode(StdinBytes{std::vector<uint8_t>(bytes, bytes + n)}));
    for (AgentHost& a : agents_) {
      if ((all || a.host == target_host) && a.link != nullptr && a.link->open()) a.link->send(frame);
    }
  }
  if (stdin_blocked()) {
    stdin_paused_ = true;
    stdin_->pause();
  }
}

void Job::stdin_end() {
  service_->end_stdin();
  to_agents(std::make_shared<const std::vector<unsigned char>>(encode(StdinBytes{})));
}

bool Job::stdin_blocked() const {
  if (service_->stdin_full()) return true;
  for (const AgentHost& a : agents_) {
    if (a.link != nullptr && a.link->open() && a.link->full()) return true;
  }
  return false;
}

// ---- How the job ends -----------------------------------------------------

void Job::apply(EndAction action) {
  if (action == EndAction::kTerminate) {
    if (!end_.message().empty()) say(end_.message());
    service_->end(kRankGraceMs);
    if (links_ != nullptr) links_->refuse_all();
    if (stdin_ != nullptr) stdin_->pause();
    to_agents(std::make_shared<const std::vector<unsigned char>>(encode(EndRanks{SIGTERM})));
    for (size_t i = 0; i < agents_.size(); ++i) {
      // A shell whose agent never came has nothing to be told through.
      if (!agents_[i].linked && shells_ != nullptr && !agents_[i].shell_done) {
        killpg(shells_->pid(static_cast<int>(i)), SIGTERM);
      }
      // Nor has an agent srun has not started yet: srun ends the step.
      if (!agents_[i].linked && srun_ != nullptr) srun_->cancel_step();
    }
  } else if (action == EndAction::kKill) {
    service_->kill_now();
    to_agents(std::make_shared<const std::vector<unsigned char>>(encode(EndRanks{SIGKILL})));
  }
}

void Job::before_wait() {
  // Past the end only srun's own end is awaited (end_step).
  if (done_) return;
  const int64_t now = monotonic_ms();
  if (progress_.enabled() && end_.phase() == EndPhase::kRunning) {
    progress_.update(now, started_, connected_, finalized_);
  }
  start_stdin();
  if (stdin_paused_ && stdin_ != nullptr && end_.phase() == EndPhase::kRunning && !stdin_blocked()) {
    stdin_paused_ = false;
    stdin_->resume();
  }
  if (end_.phase() == EndPhase::kDone && leave_by_ms_ < 0) {
    // Every rank has ended: the agents are told to leave, and get a moment.
    leave_by_ms_ = now + kAgentsLeaveMs;
    to_agents(std::make_shared<const std::vector<unsigned char>>(encode(EndRanks{0})));
    if (shells_ != nullptr) shells_->close_inputs();
    loop_.add_timer(leave_by_ms_, [] {});
  }
  if (leave_by_ms_ >= 0) {
    // Once the links are done, remote shells get a moment to close their
    // sessions themselves; the sweep takes those that do not.
    if (shells_by_ms_ < 0 && links_done()) {
      shells_by_ms_ = now + kShellsLeaveMs;
      loop_.add_timer(shells_by_ms_, [] {});
    }
    const bool shells_done = (shells_ == nullptr || shells_->running() == 0) &&
                             (srun_ == nullptr || !srun_->running());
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

void Job::write_report_file() {
  if (opt_.report.empty()) return;
  JobReport r;
  r.np = opt_.np;
  r.id = plan_.id;
  r.launcher = launcher_name(launcher_);
  r.command = opt_.command;
  for (size_t h = 0; h < plan_.placement.host_names.size(); ++h) {
    r.hosts.push_back(plan_.host_label(static_cast<int>(h)));
  }
  r.exit_status = end_.exit_status();
  r.outcome = end_.outcome();
  r.spawn_done = t_spawned_;
  r.all_hellos_in = t_hellos_;
  r.tables_sent = t_tables_;
  r.last_finalize = t_last_finalize_;
  r.job_end = t_end_;
  for (int32_t rank = 0; rank < opt_.np; ++rank) {
    const RankRecord& rec = records_[static_cast<size_t>(rank)];
    RankReport rr;
    rr.rank = rank;
    rr.host = plan_.rank_host(rank);
    rr.pid = rec.pid;
    if (rec.status) {
      if (WIFEXITED(*rec.status)) rr.exit_code = WEXITSTATUS(*rec.status);
      if (WIFSIGNALED(*rec.status)) rr.signal = WTERMSIG(*rec.status);
    }
    rr.finalized = rec.finalized;
    r.ranks.push_back(rr);
  }
  if (!write_report(opt_.report, r)) {
    out_.say("zavare_run: cannot write report " + opt_.report + ": " + strerror(errno));
  }
}

}  // namespace

int run_job(const Options& options) {
  Job job(options);
  return job.run();
}

}  // namespace zr
