#include "host_server.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

#include "cpu_topology.hpp"
#include "descriptor_budget.hpp"
#include "descriptor_limit.hpp"
#include "rank_output_files.hpp"
#include "rankfile.hpp"
#include "wall_clock_text.hpp"
#include "duration_text.hpp"
#include "ipv4_text.hpp"
#include "peer_check.hpp"
#include "stop_gap.hpp"

namespace zr {

namespace {

// Input waiting for ranks still being started, above which the job is
// asked to hold the rest.
constexpr size_t kStdinHeld = 256 << 10;

bool has(const Launch& l, uint32_t flag) { return (l.flags & flag) != 0; }

std::vector<int32_t> ranks_of(const Launch& l) {
  std::vector<int32_t> ranks;
  for (const LaunchRank& r : l.ranks) {
    if (r.rank >= 0 && r.rank < l.nprocs) ranks.push_back(r.rank);
  }
  return ranks;
}

}  // namespace

std::string HostServer::raise_descriptor_limit(const HostServerConfig& c, int64_t agents,
                                               int64_t named) {
  const Launch& l = c.launch;
  if (c.external_ranks) {
    return zr::raise_descriptor_limit(
        descriptors_needed(l.nprocs, StdinFeed::kNone, false, agents, /*simulated=*/true), named);
  }
  const std::vector<int32_t> ranks = ranks_of(l);
  const StdinFeed feed =
      l.stdin_target == kStdinAll ? StdinFeed::kAll
      : std::find(ranks.begin(), ranks.end(), l.stdin_target) != ranks.end() ? StdinFeed::kOne
                                                                             : StdinFeed::kNone;
  const auto n = static_cast<int64_t>(ranks.size());
  const int64_t copies = !l.output_dir.empty() && !has(l, Launch::kOutputFilesOnly) ? 2 : 0;
  return zr::raise_descriptor_limit(
      descriptors_needed(n, feed, has(l, Launch::kPmi), agents, false, copies), named);
}

HostServer::HostServer(EventLoop& loop, HostServerConfig config, OutputTarget& output,
                       HostServerUp& up)
    : loop_(loop), config_(std::move(config)), up_(up), stdin_(loop) {
  // Before the binding or the PMIx server reads this host's topology.
  limit_hwloc_discovery();
  const Launch& l = config_.launch;
  append_assignments(l.env, &passed_);
  stdin_all_ = l.stdin_target == kStdinAll;
  ranks_ = std::make_unique<LocalRanks>(loop_, l.nprocs, [this](int32_t rank, pid_t pid,
                                                                int status) {
    rank_exited(rank, pid, status);
  });
  LineTags tags;
  tags.rank = has(l, Launch::kTagOutput);
  if (tags.rank && has(l, Launch::kTagHost)) tags.host = config_.host_name;
  if (has(l, Launch::kTimestamp)) tags.now = wall_clock_text;
  tags.name = [this](int32_t id) { return spawned_tag(id); };
  output_ = std::make_unique<OutputPipes>(loop_, l.nprocs, output, std::move(tags));
  if (has(l, Launch::kMergeStderr)) output_->merge_stderr();
  if (!has(l, Launch::kBufferedOutput) && !config_.external_ranks) {
    output_->stdout_terminals(open_pseudo_terminal,
                              [this](const std::string& text) { up_.message(text); });
    // As a pipe without reader would have it, once the launcher's own
    // output is gone.
    output_->on_stray_output([this](int32_t rank) { ranks_->signal_rank(rank, SIGPIPE); });
  }
  ConnectionHandler& handler = *this;
  listener_ = std::make_unique<RankListener>(loop_, config_.bind, handler);
  listener_->on_error([this](const std::string& text) { up_.message(text); });
  listener_->on_closed([this] { connection_closed(); });

  const std::vector<int32_t> ranks = ranks_of(l);
  RankServerConfig s;
  s.nprocs = l.nprocs;
  s.local_ranks = ranks;
  s.debugger_tables = has(l, Launch::kDebuggerTables);
  s.aggregation = has(l, Launch::kAggregation);
  s.max_addrlen = l.max_addrlen;
  s.hello_timeout_ms = seconds_ms(l.timeout_s);
  s.silence_limit_ms = seconds_ms(l.timeout_s);
  RankServerSink& sink = *this;
  server_ = std::make_unique<RankServer>(std::move(s), sink);
  // The server's deadlines move with every event it sees.
  server_timer_ = std::make_unique<DeadlineTimer>(
      loop_,
      [this] {
        planned_tick_ms_ = ending_ || ranks_stopped_ ? -1 : server_->next_deadline_ms();
        return planned_tick_ms_;
      },
      [this](int64_t now) {
        if (ending_ || ranks_stopped_) return;
        // Far behind its time: this process was stopped, and the ranks'
        // bytes of that time wait unread.
        if (overran_by_far(planned_tick_ms_, now, seconds_ms(config_.launch.timeout_s))) {
          server_->excuse_silence(now);
          return;
        }
        server_->on_tick(now);
      });
  stdin_.on_room([this] { tell_stdin_hold(); });
  job_ = job_variables();

  if (has(l, Launch::kPmi) && !config_.external_ranks && !ranks.empty()) {
    PmiChannelConfig pc;
    pc.nprocs = l.nprocs;
    pc.local_ranks = ranks;
    for (const LaunchRank& r : l.ranks) {
      if (r.rank >= 0 && r.rank < l.nprocs) pc.appnums.push_back(r.appnum);
    }
    pc.kvsname = pmi_kvsname(l.job_id);
    pc.process_mapping = l.pmi_process_mapping;
    PmiChannelObserver& observer = *this;
    pmi_ = std::make_unique<PmiChannel>(loop_, std::move(pc), observer);
  }
  const bool serves_pmix = has(l, Launch::kPmix) && !config_.external_ranks && !ranks.empty();
  // The ranks are given the topology with its caches, as they would read
  // it themselves.
  topology_ = std::make_shared<HostTopology>(
      serves_pmix || static_cast<BindTo>(l.bind_to) == BindTo::kL3cache);
  if (serves_pmix) {
    std::vector<int32_t> hosts;
    std::string why;
    if (!host_of_rank(l.rank_runs, l.nprocs, static_cast<int32_t>(l.host_names.size()), &hosts,
                      &why)) {
      throw std::runtime_error("PMIx placement: " + why);
    }
    // Which host this is, as the job's placement names it: where its ranks are.
    const int32_t self = hosts[static_cast<size_t>(ranks.front())];
    self_ = self;
    PmixServiceConfig xc;
    xc.nspace = pmi_kvsname(l.job_id);
    xc.map = pmix_job_map(l.host_names, self, hosts);
    xc.host = l.host_names[static_cast<size_t>(self)];
    xc.universe = l.universe;
    // Each rank's MPMD part, in the map's order of this host's ranks.
    std::unordered_map<int32_t, int32_t> part_of;
    for (const LaunchRank& r : l.ranks) part_of[r.rank] = r.appnum;
    for (const PmixLocalRank& r : xc.map.local) xc.appnum.push_back(part_of[r.rank]);
    xc.topology = topology_;
    PmixObserver& observer = *this;
    pmix_ = std::make_unique<PmixService>(loop_, std::move(xc), observer);
  }
}

HostServer::~HostServer() = default;

JobVariables HostServer::job_variables() const {
  const Launch& l = config_.launch;
  JobVariables v;
  v.host = config_.bind;
  v.port = port();
  v.nprocs = l.nprocs;
  v.id = l.job_id;
  v.timeout = l.timeout_s;
  v.debugger_tables = has(l, Launch::kDebuggerTables);
  v.aggregation = has(l, Launch::kAggregation);
  return v;
}

// ---- Starting ---------------------------------------------------------

void HostServer::start_ranks() {
  const Launch& l = config_.launch;
  if (config_.external_ranks) {
    // Whoever starts the ranks needs these; flushed before any rank exists.
    printf("ZAVARE_HOST=%s ZAVARE_PORT=%d ZAVARE_NPROCS=%d ZAVARE_ID=%d ZAVARE_TIMEOUT=%d\n",
           job_.host.c_str(), job_.port, job_.nprocs, job_.id, job_.timeout);
    fflush(stdout);
    return;
  }
  if (!bind_ranks_here()) return;
  spawning_ = true;
  if (pmix_ != nullptr) pmix_->await_start();
  RanksStarted batch;
  int64_t turn_ms = monotonic_ms() + kSpawnTurnMs;
  for (size_t i = 0; i < l.ranks.size(); ++i) {
    const LaunchRank& r = l.ranks[i];
    if (ending_) break;
    if (r.rank < 0 || r.rank >= l.nprocs) continue;
    const char* failed = "fork";
    const pid_t pid = start_rank(r, affinity_.empty() ? nullptr : &affinity_[i], &failed);
    if (pid < 0) {
      const int err = errno;
      if (!batch.ranks.empty()) up_.ranks_started(batch.ranks);
      batch.ranks.clear();
      up_.rank_failed(r.rank, std::string("could not be started: ") + failed + ": " +
                                  strerror(err));
      break;
    }
    batch.ranks.push_back({r.rank, static_cast<int32_t>(pid)});
    if (batch.ranks.size() == static_cast<size_t>(kSpawnBatch) || monotonic_ms() >= turn_ms) {
      up_.ranks_started(batch.ranks);
      batch.ranks.clear();
      // Serve the ranks that already started while the rest are being
      // started, so that the backlog drains and no early rank waits on
      // the last fork; and keep the link's heartbeats going where starting
      // a process is slow.
      if (loop_.run_once(0) < 0) up_.message(std::string("epoll_wait: ") + strerror(errno));
      turn_ms = monotonic_ms() + kSpawnTurnMs;
    }
  }
  if (!batch.ranks.empty()) up_.ranks_started(batch.ranks);
  spawning_ = false;
  for (auto& bytes : held_stdin_) feed_stdin(std::move(bytes));
  held_stdin_.clear();
  held_bytes_ = 0;
  tell_stdin_hold();
}

bool HostServer::bind_ranks_here() {
  const Launch& l = config_.launch;
  auto to = static_cast<BindTo>(l.bind_to);
  std::vector<size_t> entries;  // the ranks this host starts, in their order here
  bool slots = false;           // a rank file binds them
  for (size_t i = 0; i < l.ranks.size(); ++i) {
    if (l.ranks[i].rank >= 0 && l.ranks[i].rank < l.nprocs) entries.push_back(i);
    slots = slots || !l.ranks[i].cpu_slots.empty();
  }
  if (to == BindTo::kNone && !slots && !has(l, Launch::kReportBindings)) return true;
  if (entries.empty()) return true;
  HostCpus cpus;
  std::vector<CpuList> lists;
  int32_t failed = l.ranks[entries[0]].rank;
  std::string why;
  const auto n = static_cast<int32_t>(entries.size());
  if (slots) {
    to = has(l, Launch::kHwthreadSlots) ? BindTo::kHwthread : BindTo::kCore;
    why = rank_file_bindings(entries, to, &cpus, &lists, &failed);
  } else {
    why = read_host_cpus(to, *topology_, &cpus);
    if (why.empty() && to != BindTo::kNone) {
      why = bind_ranks(cpus.objects, to, n, l.cpus_per_rank,
                       has(l, Launch::kOversubscribeBinding), &lists, l.ranks_per_object);
      if (!why.empty()) why = std::string("--bind-to ") + bind_to_name(to) + ": " + why;
    } else if (why.empty()) {
      lists.assign(entries.size(), cpus.allowed);
    }
  }
  if (!why.empty()) {
    up_.rank_failed(failed, "cannot be bound: " + why);
    return false;
  }
  if (to != BindTo::kNone && cpus.this_system) {
    cpu_set_t none;
    CPU_ZERO(&none);
    affinity_.assign(l.ranks.size(), none);
    for (size_t k = 0; k < entries.size(); ++k) {
      for (int32_t cpu : lists[k]) {
        if (cpu >= 0 && cpu < CPU_SETSIZE) CPU_SET(cpu, &affinity_[entries[k]]);
      }
    }
  }
  if (has(l, Launch::kReportBindings)) {
    std::vector<RankCpus> bound;
    for (size_t k = 0; k < entries.size(); ++k) {
      bound.push_back({l.ranks[entries[k]].rank, cpu_list_text(lists[k])});
    }
    up_.ranks_bound(bound);
  }
  return true;
}

std::string HostServer::rank_file_bindings(const std::vector<size_t>& entries, BindTo unit,
                                           HostCpus* cpus, std::vector<CpuList>* lists,
                                           int32_t* failed) {
  const Launch& l = config_.launch;
  std::string why = read_host_cpus(unit, *topology_, cpus);
  HostCpus packages, unbound;
  if (why.empty()) why = read_host_cpus(BindTo::kPackage, *topology_, &packages);
  // What a rank without slots may use, as with no binding at all.
  if (why.empty()) why = read_host_cpus(BindTo::kNone, *topology_, &unbound);
  if (!why.empty()) return "--rankfile: " + why;
  const char* unit_name = unit == BindTo::kHwthread ? "hardware thread" : "core";
  lists->assign(entries.size(), {});
  for (size_t k = 0; k < entries.size(); ++k) {
    const LaunchRank& r = l.ranks[entries[k]];
    if (r.cpu_slots.empty()) {
      (*lists)[k] = unbound.allowed;  // a line without slot=
      continue;
    }
    why = slot_cpus(r.cpu_slots, cpus->objects, packages.objects, unit_name, &(*lists)[k]);
    if (!why.empty()) {
      *failed = r.rank;
      return "--rankfile " + why;
    }
  }
  return "";
}

pid_t HostServer::start_rank(const LaunchRank& r, const cpu_set_t* affinity,
                             const char** failed_call) {
  const Launch& l = config_.launch;
  // Part 0 is the launch's own program; later parts add their variables
  // after the job's and may have a directory of their own.
  const LaunchApp* app = r.appnum > 0 && static_cast<size_t>(r.appnum) <= l.apps.size()
                             ? &l.apps[static_cast<size_t>(r.appnum) - 1]
                             : nullptr;
  const std::vector<std::string>& argv = app != nullptr ? app->argv : l.argv;
  const std::string& wdir =
      app != nullptr && !app->working_dir.empty() ? app->working_dir : l.working_dir;
  Variables passed = passed_;
  if (app != nullptr) append_assignments(app->env, &passed);
  // Programs that speak neither protocol learn their part here.
  passed.emplace_back("ZAVARE_APPNUM", std::to_string(r.appnum));
  std::vector<std::string> env = rank_environment(config_.base_env, passed, job_,
                                                  r.rank, r.smp_id, r.smp_process);
  int keep_fd = -1;
  if (pmi_ != nullptr && (keep_fd = pmi_->open(r.rank, &env, failed_call)) < 0) return -1;
  // A host whose PMIx server could not start says so once, and its ranks
  // start without it: those that need it fail on their own terms.
  if (pmix_ != nullptr) (void)pmix_->open(r.rank, &env);
  pid_t pid = -1;
  int child[2];
  int in_fd = -1;
  // The files LAUNCH asks for, in place of a stream or beside it.
  RankFiles files;
  std::string failed_path;
  bool opened = open_rank_files(config_.launch, r.rank, config_.host_name, wdir,
                                &pattern_files_, &files, &failed_path) == 0;
  if (!opened) {
    // The call alone would not say which file.
    const int err = errno;
    up_.message("cannot open '" + failed_path + "' for rank " + std::to_string(r.rank) +
                "'s output: " + strerror(err));
    errno = err;
    *failed_call = "open";
  }
  const auto release_streams = [&] {
    const int err = errno;
    output_->spawned(r.rank);
    errno = err;
  };
  // Sets *failed_call when it fails; the given files are its own from here.
  opened = opened && output_->open(r.rank, child, failed_call, files.given) == 0;
  if (opened) {
    for (int which = 0; which < 2; ++which) {
      if (files.copy[which] >= 0) output_->copy_to(r.rank, which, files.copy[which]);
    }
  } else {
    for (int fd : files.copy) {
      if (fd >= 0) close(fd);
    }
  }
  if (opened && takes_stdin(r.rank) && (in_fd = stdin_.open(r.rank)) < 0) {
    release_streams();
    *failed_call = "pipe2";
  } else if (opened) {
    pid = ranks_->start(r.rank, argv, env, child[0], child[1], in_fd,
                        wdir.empty() ? nullptr : wdir.c_str(), keep_fd, affinity);
    const int err = errno;
    release_streams();
    if (in_fd >= 0) stdin_.spawned(r.rank);
    errno = err;
    if (pid < 0) *failed_call = "fork";
  }
  if (pmi_ != nullptr) {
    const int err = errno;
    pmi_->started(r.rank);
    errno = err;
  }
  return pid;
}

// ---- Events from the ranks ------------------------------------------------

void HostServer::rank_exited(int32_t rank, pid_t pid, int status) {
  // Its last words before the news of its end.
  output_->rank_ended(rank);
  lost_ranks_.erase(std::remove_if(lost_ranks_.begin(), lost_ranks_.end(),
                                   [rank](const auto& l) { return l.first == rank; }),
                    lost_ranks_.end());
  // What it sent before it ended counts before its end is judged.
  const bool of_the_job = rank < config_.launch.nprocs;  // not a spawn's
  std::string note = pmi_ != nullptr && of_the_job ? pmi_->ended_note(rank) : std::string();
  if (note.empty() && pmix_ != nullptr) note = pmix_->ended_note(rank);
  up_.rank_exited(rank, static_cast<int32_t>(pid), status, note);
}

void HostServer::rank_failed(int32_t rank, const std::string& reason) {
  if (rank >= 0 && rank == closing_rank_) {
    fail_unless_exited(rank, reason);
    return;
  }
  up_.rank_failed(rank, reason);
}

void HostServer::pmix_rank_failed(int32_t rank, const std::string& what) {
  // After its exit, its status already said how it ended.
  if (rank >= 0 && rank < config_.launch.nprocs && ranks_->process(rank).running) {
    fail_unless_exited(rank, what);
  }
}

void HostServer::fail_unless_exited(int32_t rank, const std::string& reason) {
  if (ranks_->process(rank).running) {
    // Its connection closed under it, so its process is probably ending:
    // the job hears how, if it does so soon.
    lost_ranks_.emplace_back(rank, reason);
    loop_.add_timer(monotonic_ms() + kExitStatusWaitMs, [this, rank] {
      for (auto it = lost_ranks_.begin(); it != lost_ranks_.end(); ++it) {
        if (it->first != rank) continue;
        const std::string why = it->second;
        lost_ranks_.erase(it);
        up_.rank_failed(rank, why);
        return;
      }
    });
    return;
  }
  up_.rank_failed(rank, reason);
}

void HostServer::connection_closed() {
  // Simulated ranks have no process whose end would end the job.
  if (!config_.external_ranks || ending_) return;
  if (server_->all_finalized() && listener_->open_connections() == 0) up_.ranks_done();
}

void HostServer::on_open(ConnId conn, int64_t now_ms) {
  if (!ending_) server_->on_open(conn, now_ms);
}

void HostServer::on_data(ConnId conn, const unsigned char* bytes, size_t n, int64_t now_ms) {
  if (!ending_) server_->on_data(conn, bytes, n, now_ms);
}

void HostServer::on_close(ConnId conn, int64_t now_ms) {
  if (ending_) return;
  closing_rank_ = server_->rank_of(conn);
  server_->on_close(conn, now_ms);
  closing_rank_ = -1;
}

bool HostServer::peer_may_be(ConnId conn, int32_t rank) {
  sockaddr_in local{}, peer{};
  if (!listener_->endpoints(conn, &local, &peer) || rank < 0 ||
      rank >= config_.launch.nprocs) {
    return false;
  }
  if (config_.external_ranks) return is_local_address(peer.sin_addr.s_addr);
  const RankProcess& p = ranks_->process(rank);
  if (!p.running) return false;
  ino_t inode = peer_socket_inode(local, peer);
  return inode != 0 && process_tree_holds_socket(p.pid, inode);
}

void HostServer::bad_peer(ConnId conn, const std::string& reason) {
  sockaddr_in peer{};
  std::string who = listener_->endpoints(conn, nullptr, &peer) ? address_text(peer) : "a peer";
  up_.message("rejected connection from " + who + ": " + reason);
}

// ---- From the job -----------------------------------------------------------

bool HostServer::pmix_fence_out(const std::vector<uint8_t>& merged) {
  if (pmix_ == nullptr) return false;
  pmix_->fence_out(merged);
  return true;
}

bool HostServer::pmi_fence_out(const Pmi1Puts& merged) {
  if (pmi_ == nullptr) return false;
  pmi_->fence_out(merged);
  return true;
}

bool HostServer::names_answer(const NameAnswer& answer) {
  if (answer.family == kPmixNameFamily && pmix_ != nullptr) {
    pmix_->names_answer(answer);
    return true;
  }
  if (pmi_ == nullptr || answer.family != kPmi1NameFamily) return false;
  pmi_->names_answer(answer);
  return true;
}

bool HostServer::pmix_collective_out(const PmixCollectiveOut& out) {
  if (pmix_ == nullptr) return false;
  pmix_->collective_out(out);
  return true;
}

void HostServer::stdin_bytes(std::vector<uint8_t>&& bytes) {
  if (spawning_) {
    // Ranks still being started would miss it.
    held_bytes_ += bytes.size();
    held_stdin_.push_back(std::move(bytes));
    tell_stdin_hold();
    return;
  }
  feed_stdin(std::move(bytes));
  tell_stdin_hold();
}

void HostServer::feed_stdin(std::vector<uint8_t>&& bytes) {
  if (stdin_ended_) return;
  if (bytes.empty()) {
    stdin_ended_ = true;
    stdin_.end();
    return;
  }
  stdin_.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The job reads its input only while every host it feeds has room: a rank
// that reads its input slowly must not have the rest pile up here.
void HostServer::tell_stdin_hold() {
  const bool full = spawning_ ? held_bytes_ > kStdinHeld : stdin_.full();
  if (full == stdin_held_) return;
  stdin_held_ = full;
  up_.stdin_hold(config_.host, full);
}

void HostServer::pass_signal(int sig) {
  if (ending_ || config_.external_ranks) return;
  if (sig == SIGTSTP) {
    ranks_stopped_ = true;
    ranks_->signal_all(SIGSTOP);
    return;
  }
  if (sig == SIGCONT) {
    ranks_stopped_ = false;
    server_->excuse_silence(monotonic_ms());
  }
  ranks_->signal_all(sig);
}

void HostServer::end(int sig) {
  if (!ending_) {
    ending_ = true;
    if (pmi_ != nullptr) pmi_->end();
    if (pmix_ != nullptr) pmix_->end();
    ranks_->terminate(kRankGraceMs);
    listener_->close_all_and_refuse();
  }
  if (sig == SIGKILL) ranks_->kill_now();
}

}  // namespace zr
