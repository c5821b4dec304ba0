#include "job.hpp"

#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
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

#include "descriptor_budget.hpp"
#include "duration_text.hpp"
#include "event_loop.hpp"
#include "host_identity.hpp"
#include "job_report.hpp"
#include "launch_plan.hpp"
#include "peer_check.hpp"
#include "pmi1_kvs_merge.hpp"
#include "pmi1_process_mapping.hpp"
#include "pmi_channel.hpp"
#include "progress_line.hpp"
#include "rank_env.hpp"
#include "rank_service.hpp"
#include "rank_spawner.hpp"
#include "shell_quote.hpp"

extern char** environ;

namespace zr {

namespace {

constexpr int64_t kGraceMs = 3000;          // SIGTERM to SIGKILL
constexpr int64_t kExitStatusWaitMs = 500;  // a lost connection awaits its exit status
constexpr int kSpawnBatch = 32;             // ranks started between event passes
constexpr int kWalltimeStatus = 124;
constexpr int64_t kProgressMs = 200;
constexpr int64_t kOutputStallMs = 1000;  // the ranks' last output waits this long for a reader

std::string errno_text(const char* call) { return std::string(call) + ": " + strerror(errno); }

[[noreturn]] void fail_setup(const char* call) { throw std::runtime_error(errno_text(call)); }

std::string status_text(int status) {
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    return "was killed by signal " + std::to_string(sig) + " (" + strsignal(sig) + ")";
  }
  return "exited with status " + std::to_string(WEXITSTATUS(status));
}

// The launcher's exit status for a rank that ended this way.
int exit_status_for(int status) {
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  int code = WEXITSTATUS(status);
  return code != 0 ? code : 1;
}

LaunchPlan plan_job(const Options& opt) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return make_plan(opt, this_host_identity(), resolve_ipv4,
                   job_id_seed(static_cast<uint32_t>(getpid()), ts.tv_sec, ts.tv_nsec));
}

void raise_descriptor_limit(int32_t np, bool external_ranks, bool pmi) {
  rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) fail_setup("getrlimit");
  // A connection, two output pipes and a PMI socket per rank (simulated
  // ranks have only the connection here), bad peers, and the launcher's
  // own descriptors.
  rlim_t need = static_cast<rlim_t>(np) * (external_ranks ? 1 : descriptors_per_rank(pmi)) +
                static_cast<rlim_t>(kFixedDescriptors);
  if (lim.rlim_cur >= need) return;
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < need) {
    throw std::runtime_error("a job of " + std::to_string(np) + " ranks needs " +
                             std::to_string(need) + " descriptors, the hard limit is " +
                             std::to_string(lim.rlim_max));
  }
  lim.rlim_cur = need;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) fail_setup("setrlimit");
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

enum class Phase { kRunning, kEnding, kDone };

class Job final : public RankServiceObserver, public PmiChannelObserver {
 public:
  explicit Job(const Options& options);
  int run();

  // RankServiceObserver
  void rank_failed(int32_t rank, const std::string& reason, bool connection_lost) override;
  void job_aborted(int32_t rank, int32_t code) override;
  void milestone(Milestone what, int32_t rank) override;
  void rank_exited(int32_t rank, pid_t pid, int status) override;
  void message(const std::string& text) override;
  bool remote_peer_may_be(int32_t rank, const sockaddr_in& peer) override;
  void connection_closed() override;

  // PmiChannelObserver
  void pmi_fence_in(Pmi1Puts puts) override;
  void pmi_rank_finalized(int32_t rank) override;
  void pmi_rank_failed(int32_t rank, const std::string& what) override;
  void pmi_job_aborted(int32_t rank, int32_t code, const std::string& message) override;

 private:
  void start_pmi();
  // Finalized through either protocol.
  bool finalized(int32_t rank) const {
    return service_->finalized(rank) || (pmi_ && pmi_->finalized(rank));
  }
  RankServiceConfig service_config() const;
  void check_remote_start() const;
  void spawn_rank(int32_t rank);
  void stop_signal(int sig);
  void check_success();
  void lost_rank_expired();

  std::string rank_label(int32_t rank) const;
  void say(const std::string& line);
  void end_job(int status, const std::string& text, const char* outcome);
  void set_done();
  void write_report_file();
  double since_start(int64_t ms) const { return static_cast<double>(ms - start_ms_) / 1000.0; }

  Options opt_;
  int64_t start_ms_;
  LaunchPlan plan_;
  std::string cwd_;
  std::vector<std::string> base_env_;
  std::vector<std::string> rsh_;

  EventLoop loop_;
  std::unique_ptr<StopSignals> signals_;
  std::unique_ptr<RankService> service_;
  std::unique_ptr<PmiChannel> pmi_;
  std::unique_ptr<Pmi1KvsMerge> pmi_merge_;
  ProgressLine progress_;

  Phase phase_ = Phase::kRunning;
  int exit_status_ = 0;
  std::string outcome_ = "success";
  // A rank whose connection was lost: its exit status is awaited briefly so
  // that the message can say how it ended.
  int32_t lost_rank_ = -1;
  std::string lost_reason_;
  std::optional<double> t_spawned_, t_hellos_, t_tables_, t_last_finalize_, t_end_;
};

Job::Job(const Options& options)
    : opt_(options),
      start_ms_(monotonic_ms()),
      plan_(plan_job(options)),
      progress_(STDERR_FILENO, options.np) {
  char dir[PATH_MAX];
  if (getcwd(dir, sizeof dir) == nullptr) fail_setup("getcwd");
  cwd_ = dir;
  base_env_ = inherited_environment(environ);
  rsh_ = split_words(opt_.rsh);
  check_remote_start();
  raise_descriptor_limit(opt_.np, opt_.external_ranks, opt_.pmi);
  signals_ = std::make_unique<StopSignals>(loop_, [this](int sig) { stop_signal(sig); });
  service_ = std::make_unique<RankService>(loop_, service_config(), *this);
  if (opt_.pmi && !opt_.external_ranks) start_pmi();
}

void Job::start_pmi() {
  PmiChannelConfig c;
  c.nprocs = opt_.np;
  c.kvsname = pmi_kvsname(plan_.id);
  c.process_mapping = pmi1_process_mapping(plan_.placement.rank_host);
  for (int32_t r = 0; r < opt_.np; ++r) {
    if (plan_.rank_here(r)) c.local_ranks.push_back(r);
  }
  if (c.local_ranks.empty()) return;
  PmiChannelObserver& up = *this;
  pmi_ = std::make_unique<PmiChannel>(loop_, std::move(c), up);
  // Ranks started through a remote shell have no PMI service: this host's
  // ranks fence among themselves.
  pmi_merge_ = std::make_unique<Pmi1KvsMerge>(1);
}

void Job::check_remote_start() const {
  if (plan_.multi_host && rsh_.empty()) throw std::runtime_error("--rsh names no command");
  if (plan_.multi_host && (opt_.command.front().find('=') != std::string::npos ||
                           opt_.command.front().rfind('-', 0) == 0)) {
    // The remote line runs the program through env, which would take such a
    // name for a variable or an option.
    throw std::runtime_error("cannot start '" + opt_.command.front() + "' on other hosts");
  }
}

RankServiceConfig Job::service_config() const {
  RankServiceConfig c;
  c.bind = plan_.bind;
  c.external_ranks = opt_.external_ranks;
  EngineConfig& e = c.engine;
  e.nprocs = opt_.np;
  e.debugger_tables = opt_.debugger_tables;
  e.aggregation = opt_.aggregation;
  e.max_addrlen = opt_.max_addrlen;
  e.hello_timeout_ms = int64_t{plan_.timeout} * 1000;
  e.silence_limit_ms = int64_t{plan_.timeout} * 1000;
  for (int32_t r = 0; r < opt_.np; ++r) {
    e.rank_hosts.push_back(plan_.rank_host(r));
    c.rank_here.push_back(plan_.rank_here(r));
  }
  return c;
}

void Job::spawn_rank(int32_t rank) {
  const int h = plan_.placement.rank_host[rank];
  JobVariables job;
  job.host = plan_.bind;
  job.port = service_->port();
  job.nprocs = opt_.np;
  job.id = plan_.id;
  job.timeout = plan_.timeout;
  job.debugger_tables = opt_.debugger_tables;
  job.aggregation = opt_.aggregation;
  Variables vars = rank_variables(job, rank, plan_.placement.smp_id[rank],
                                  plan_.placement.smp_process[rank]);
  pid_t pid;
  const char* failed = "fork";
  if (plan_.host_here[h]) {
    // The inherited environment holds none of the job's variables.
    std::vector<std::string> env = base_env_;
    for (auto& [name, value] : vars) env.push_back(name + "=" + value);
    const int pmi_fd = pmi_ ? pmi_->open(rank, &env, &failed) : -1;
    pid = pmi_ && pmi_fd < 0 ? -1 : service_->start_rank(rank, opt_.command, env, &failed, pmi_fd);
    if (pmi_) pmi_->started(rank);
  } else {
    // A remote shell starts from the remote host's environment: switch the
    // job's switches off there explicitly.
    std::vector<std::string> program;
    if (!opt_.aggregation) vars.emplace_back("DOZIDU_AGGR_ENABLE", "0");
    if (!opt_.debugger_tables) program = {"env", "-u", "USE_TOTALVIEW"};
    program.insert(program.end(), opt_.command.begin(), opt_.command.end());
    std::vector<std::string> argv = rsh_;
    argv.push_back(plan_.placement.host_names[h]);
    argv.push_back(remote_command_line(cwd_, vars, program));
    pid = service_->start_rank(rank, argv, base_env_, &failed);
  }
  if (pid < 0) {
    end_job(1, "zavare_run: cannot start rank " + std::to_string(rank) + ": " + errno_text(failed),
            "spawn failed");
  }
}

int Job::run() {
  if (opt_.walltime > 0) {
    const int64_t deadline = start_ms_ + static_cast<int64_t>(opt_.walltime * 1000);
    loop_.add_timer(deadline, [this, deadline] {
      end_job(kWalltimeStatus,
              "zavare_run: walltime of " + seconds_text(deadline - start_ms_) +
                  " s reached, ending the job",
              "walltime");
    });
  }
  if (progress_.enabled()) {
    std::shared_ptr<std::function<void()>> redraw = std::make_shared<std::function<void()>>();
    *redraw = [this, redraw] {
      if (phase_ == Phase::kRunning) loop_.add_timer(monotonic_ms() + kProgressMs, *redraw);
    };
    loop_.add_timer(monotonic_ms() + kProgressMs, *redraw);
    loop_.add_before_wait([this] {
      if (phase_ == Phase::kRunning) {
        progress_.update(monotonic_ms(), service_->ranks().started(), service_->ranks_connected(),
                         service_->ranks_finalized());
      }
    });
  }
  // Serve the ranks that already started while the rest are being started,
  // so that the backlog drains and no early rank waits on the last fork.
  if (opt_.external_ranks) {
    // Whoever starts the ranks needs these; flushed before any rank exists.
    printf("ZAVARE_HOST=%s ZAVARE_PORT=%d ZAVARE_NPROCS=%d ZAVARE_ID=%d ZAVARE_TIMEOUT=%d\n",
           plan_.bind.c_str(), service_->port(), opt_.np, plan_.id, plan_.timeout);
    fflush(stdout);
  }
  for (int32_t r = 0; r < opt_.np && phase_ == Phase::kRunning && !opt_.external_ranks; ++r) {
    spawn_rank(r);
    if ((r + 1) % kSpawnBatch == 0 && loop_.run_once(0) < 0) {
      end_job(1, "zavare_run: " + errno_text("epoll_wait"), "launcher error");
    }
  }
  if (phase_ == Phase::kRunning) t_spawned_ = since_start(monotonic_ms());
  while (phase_ != Phase::kDone) {
    if (loop_.run_once(-1) < 0) {
      end_job(1, "zavare_run: " + errno_text("epoll_wait"), "launcher error");
    }
  }
  progress_.clear();
  t_end_ = since_start(monotonic_ms());
  service_->sweep();
  write_report_file();
  service_->finish_output(kOutputStallMs);
  return exit_status_;
}

bool Job::remote_peer_may_be(int32_t rank, const sockaddr_in& peer) {
  const int h = plan_.placement.rank_host[rank];
  const in_addr_t from = peer.sin_addr.s_addr;
  const auto& addrs = plan_.host_addresses[h];
  if (std::find(addrs.begin(), addrs.end(), from) != addrs.end()) return true;
  // A host name that resolves to this machine may connect from any of its
  // addresses (over loopback, the source is 127.0.0.1).
  return plan_.host_on_machine[h] && is_local_address(from);
}

void Job::message(const std::string& text) { say("zavare_run: " + text); }

void Job::rank_failed(int32_t rank, const std::string& reason, bool connection_lost) {
  if (phase_ != Phase::kRunning) return;
  if (connection_lost && service_->ranks().process(rank).running && lost_rank_ < 0) {
    // Probably the process is ending: say how, if it does so soon.
    lost_rank_ = rank;
    lost_reason_ = reason;
    loop_.add_timer(monotonic_ms() + kExitStatusWaitMs, [this] { lost_rank_expired(); });
    return;
  }
  end_job(1, "zavare_run: " + rank_label(rank) + " " + reason, "rank failed");
}

void Job::lost_rank_expired() {
  if (phase_ != Phase::kRunning || lost_rank_ < 0) return;
  const int32_t rank = lost_rank_;
  lost_rank_ = -1;
  end_job(1, "zavare_run: " + rank_label(rank) + " " + lost_reason_, "rank failed");
}

void Job::job_aborted(int32_t rank, int32_t code) {
  const int status = code >= 1 && code <= 255 ? code : 1;
  end_job(status,
          "zavare_run: rank " + std::to_string(rank) + " aborted the job with code " +
              std::to_string(code),
          "aborted");
}

void Job::pmi_fence_in(Pmi1Puts puts) {
  if (phase_ != Phase::kRunning) return;
  const std::string error = pmi_merge_->add(0, std::move(puts));
  if (!error.empty()) {
    end_job(1, "zavare_run: " + error, "rank failed");
    return;
  }
  if (pmi_merge_->complete()) pmi_->fence_out(*pmi_merge_->take());
}

void Job::pmi_rank_finalized(int32_t) { t_last_finalize_ = since_start(monotonic_ms()); }

void Job::pmi_rank_failed(int32_t rank, const std::string& what) {
  end_job(1, "zavare_run: " + rank_label(rank) + " " + what, "rank failed");
}

void Job::pmi_job_aborted(int32_t rank, int32_t code, const std::string& message) {
  const int status = code >= 1 && code <= 255 ? code : 1;
  std::string text = "zavare_run: " + rank_label(rank) + " aborted the job with code " +
                     std::to_string(code);
  if (!message.empty()) text += ": " + message;
  end_job(status, text, "aborted");
}

void Job::milestone(Milestone what, int32_t) {
  const double t = since_start(monotonic_ms());
  switch (what) {
    case Milestone::kAllHellosIn:
      t_hellos_ = t;
      break;
    case Milestone::kTablesSent:
      t_tables_ = t;
      if (opt_.linger >= 0) {
        // The programs were meant to run until stopped: that is success.
        loop_.add_timer(monotonic_ms() + static_cast<int64_t>(opt_.linger * 1000),
                        [this] { end_job(0, "", "success"); });
      }
      break;
    case Milestone::kRankFinalized:
      t_last_finalize_ = t;
      break;
    case Milestone::kRankConnected:
    case Milestone::kBarrierReleased:
      break;
  }
}

void Job::stop_signal(int sig) {
  if (phase_ == Phase::kRunning) {
    end_job(128 + sig, std::string("zavare_run: received SIG") + sigabbrev_np(sig) +
                           ", ending the job", "interrupted");
  } else {
    // Asked again while ending: do not wait out the grace period.
    service_->kill_now();
  }
}

void Job::rank_exited(int32_t rank, pid_t, int status) {
  // What it sent before it ended counts before its end is judged.
  if (pmi_ && phase_ == Phase::kRunning) pmi_->drain(rank);
  if (phase_ == Phase::kRunning) {
    const bool done = finalized(rank);
    const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!clean || !done) {
      std::string text = "zavare_run: " + rank_label(rank) + " " + status_text(status);
      if (!done) text += " before finalizing";
      const std::string last = pmi_ && !done ? pmi_->left_early(rank) : std::string();
      if (!last.empty()) text += " (its last PMI request: '" + last + "')";
      if (rank == lost_rank_) lost_rank_ = -1;
      end_job(clean ? 1 : exit_status_for(status), text, "rank failed");
    } else {
      check_success();
    }
  }
  if (phase_ == Phase::kEnding && service_->ranks().running() == 0) set_done();
}

void Job::connection_closed() {
  // Simulated ranks have no process whose exit would end the job.
  if (opt_.external_ranks && phase_ == Phase::kRunning) check_success();
}

void Job::check_success() {
  if (service_->ranks().running() != 0) return;
  if (opt_.external_ranks && service_->open_connections() != 0) return;
  for (int32_t r = 0; r < opt_.np; ++r) {
    if (!finalized(r)) return;
  }
  exit_status_ = 0;
  set_done();
}

void Job::set_done() {
  phase_ = Phase::kDone;
  loop_.stop();
}

std::string Job::rank_label(int32_t rank) const {
  if (rank < 0 || rank >= opt_.np) return "rank " + std::to_string(rank);
  std::string label = "rank " + std::to_string(rank) + " (host " + plan_.rank_host(rank);
  const pid_t pid = service_->ranks().process(rank).pid;
  if (pid > 0) label += ", pid " + std::to_string(pid);
  return label + ")";
}

void Job::say(const std::string& line) {
  progress_.clear();
  service_->say(line);
}

void Job::end_job(int status, const std::string& text, const char* outcome) {
  if (phase_ != Phase::kRunning) return;
  if (!text.empty()) say(text);
  exit_status_ = status;
  outcome_ = outcome;
  phase_ = Phase::kEnding;
  if (pmi_) pmi_->end();
  // Ranks on other hosts end through their client when the connection goes.
  service_->end(kGraceMs);
  if (service_->ranks().running() == 0) set_done();
}

void Job::write_report_file() {
  if (opt_.report.empty()) return;
  JobReport r;
  r.np = opt_.np;
  r.id = plan_.id;
  r.command = opt_.command;
  for (size_t h = 0; h < plan_.placement.host_names.size(); ++h) {
    r.hosts.push_back(plan_.host_label(static_cast<int>(h)));
  }
  r.exit_status = exit_status_;
  r.outcome = outcome_;
  r.spawn_done = t_spawned_;
  r.all_hellos_in = t_hellos_;
  r.tables_sent = t_tables_;
  r.last_finalize = t_last_finalize_;
  r.job_end = t_end_;
  for (int32_t rank = 0; rank < opt_.np; ++rank) {
    const RankProcess& p = service_->ranks().process(rank);
    RankReport rr;
    rr.rank = rank;
    rr.host = plan_.rank_host(rank);
    rr.pid = p.pid;
    if (p.status) {
      if (WIFEXITED(*p.status)) rr.exit_code = WEXITSTATUS(*p.status);
      if (WIFSIGNALED(*p.status)) rr.signal = WTERMSIG(*p.status);
    }
    rr.finalized = finalized(rank);
    r.ranks.push_back(rr);
  }
  if (!write_report(opt_.report, r)) {
    message("cannot write report " + opt_.report + ": " + strerror(errno));
  }
}

}  // namespace

int run_job(const Options& options) {
  Job job(options);
  return job.run();
}

}  // namespace zr
