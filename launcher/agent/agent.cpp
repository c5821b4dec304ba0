#include "agent.hpp"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "descriptor_budget.hpp"
#include "descriptor_limit.hpp"
#include "event_loop.hpp"
#include "frame_link.hpp"
#include "ipv4_text.hpp"
#include "link_frames.hpp"
#include "output_target.hpp"
#include "pmi_channel.hpp"
#include "rank_env.hpp"
#include "rank_service.hpp"
#include "stop_signals.hpp"

extern char** environ;

namespace zr {

namespace {

constexpr int64_t kLastWordsMs = 2000;      // for the last frames to leave
// Input waiting for ranks still being started, above which the launcher is
// asked to hold the rest.
constexpr size_t kStdinHeld = 256 << 10;

// The ranks' output goes up the link, and waits in the ranks' pipes while
// the link has too much to send.
class LinkTarget final : public OutputTarget {
 public:
  explicit LinkTarget(FrameLink& link) : link_(link) {}
  void write(int32_t rank, int stream, const char* bytes, size_t n) override {
    zr::RankOutput m;
    m.rank = rank;
    m.stream = static_cast<uint8_t>(stream);
    m.bytes.assign(bytes, bytes + n);
    link_.send(encode(m));
  }
  bool full(int) const override { return link_.full(); }
  void room() {
    tell_room(1);
    tell_room(2);
  }
  void broken() {
    tell_broken(1);
    tell_broken(2);
  }

 private:
  FrameLink& link_;
};

class Agent final : public RankServiceUp, private PmiChannelObserver {
 public:
  explicit Agent(const AgentConfig& config);
  ~Agent() override;
  int run();

  // RankServiceUp
  void rank_connected(int32_t rank) override { send(RankConnected{rank}); }
  void hellos_in(std::vector<RankHello> hellos) override {
    HostHellos m;
    m.hellos = std::move(hellos);
    send(m);
  }
  void barrier_in() override { send(BarrierIn{}); }
  void rank_finalized(int32_t rank) override { send(RankFinalized{rank}); }
  void rank_failed(int32_t rank, const std::string& reason, bool connection_lost) override;
  void job_aborted(int32_t rank, int32_t code) override { send(JobAbort{rank, code}); }
  void rank_exited(int32_t rank, pid_t pid, int status) override;
  void message(const std::string& text) override { send(LinkMessage{text}); }

 private:
  // PmiChannelObserver: this host's PMI-1 ranks, for the job-wide fence
  // and the job's end.
  void pmi_fence_in(Pmi1Puts puts) override { send(PmiFenceIn{std::move(puts)}); }
  void pmi_rank_finalized(int32_t rank) override { send(RankFinalized{rank}); }
  void pmi_rank_failed(int32_t rank, const std::string& what) override {
    send(RankFailed{rank, what});
  }
  void pmi_job_aborted(int32_t rank, int32_t code, const std::string& text) override {
    // The launcher names the rank and the code; the rank's own words come first.
    if (!text.empty()) send(LinkMessage{"rank " + std::to_string(rank) + " aborting: " + text});
    send(JobAbort{rank, code});
  }

  template <typename M>
  void send(const M& m) {
    if (link_.open()) link_.send(encode(m));
  }
  void frame(Frame&& f);
  void launch(const Launch& l);
  void stdin_bytes(std::vector<uint8_t>&& bytes);
  void tell_stdin_hold();
  void end_ranks(int sig, const std::string& why);
  void say(const std::string& text);
  void watch_input();

  AgentConfig config_;
  EventLoop loop_;
  FrameLink link_;
  LinkTarget target_;
  std::unique_ptr<PmiChannel> pmi_;
  std::unique_ptr<RankService> service_;
  std::vector<int32_t> ranks_;  // this host's
  std::unique_ptr<StopSignals> signals_;
  bool launched_ = false;
  bool spawning_ = false;
  bool ending_ = false;
  bool lost_ = false;  // the launcher is gone: report nothing more
  std::vector<std::vector<uint8_t>> held_stdin_;
  size_t held_bytes_ = 0;
  bool stdin_ended_ = false;
  bool stdin_held_ = false;  // as last told to the launcher
  // Ranks whose connection was lost, awaiting their exit status.
  std::vector<std::pair<int32_t, std::string>> lost_ranks_;
};

Agent::Agent(const AgentConfig& config)
    : config_(config), link_(loop_, config.link_fd), target_(link_) {
  if (!link_.open()) throw std::runtime_error(std::string("epoll_ctl: ") + strerror(errno));
  link_.on_frame([this](Frame&& f) { frame(std::move(f)); });
  link_.on_closed([this](const std::string& why) {
    lost_ = true;
    target_.broken();
    end_ranks(SIGTERM, "the launcher " + why);
  });
  link_.on_room([this] { target_.room(); });

  signals_ = std::make_unique<StopSignals>(loop_, [this](int sig) {
    end_ranks(ending_ ? SIGKILL : SIGTERM, std::string("received SIG") + sigabbrev_np(sig));
  });
  watch_input();

  AgentHello hello;
  hello.software_version = ZAVARE_VERSION;
  hello.secret.assign(config_.secret.begin(), config_.secret.end());
  hello.host = config_.host;
  link_.send(encode(hello));
}

Agent::~Agent() {
  if (config_.stdin_fd >= 0) loop_.unwatch(config_.stdin_fd);
}

void Agent::watch_input() {
  if (config_.stdin_fd < 0) return;
  // Nothing more comes on the remote shell's input; its end means the
  // remote shell, and with it the launcher's hold on this host, is gone.
  auto on_input = [this](uint32_t) {
    char buf[256];
    const ssize_t n = read(config_.stdin_fd, buf, sizeof buf);
    if (n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN))) return;
    loop_.unwatch(config_.stdin_fd);
    end_ranks(SIGTERM, "its standard input ended");
  };
  if (loop_.watch(config_.stdin_fd, EPOLLIN, on_input) != 0) {
    // Input that epoll refuses (a file) never tells of the shell's end.
    return;
  }
}

void Agent::say(const std::string& text) {
  if (link_.open() && !lost_) {
    send(LinkMessage{text});
  } else {
    const std::string line = "zavare_agent on " + config_.host + ": " + text + "\n";
    const ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
  }
}

void Agent::frame(Frame&& f) {
  std::string error;
  switch (f.type) {
    case FrameType::kLaunch: {
      Launch l;
      if (launched_) {
        error = "a second LAUNCH frame";
      } else if (decode(f, &l, &error)) {
        launch(l);
      }
      break;
    }
    case FrameType::kReply: {
      Reply m;
      if (!decode(f, &m, &error) || service_ == nullptr) break;
      service_->deliver_reply(
          shared_bytes(std::move(m.table)));
      break;
    }
    case FrameType::kBarrierRelease: {
      BarrierRelease m;
      if (decode(f, &m, &error) && service_ != nullptr) service_->release_barrier();
      break;
    }
    case FrameType::kPmiFenceOut: {
      PmiFenceOut m;
      if (!decode(f, &m, &error)) break;
      if (pmi_ == nullptr) {
        error = "a PMI_FENCE_OUT frame in a job without PMI";
      } else {
        pmi_->fence_out(m.puts);
      }
      break;
    }
    case FrameType::kStdin: {
      StdinBytes m;
      if (decode(f, &m, &error)) stdin_bytes(std::move(m.bytes));
      break;
    }
    case FrameType::kEnd: {
      EndRanks m;
      if (decode(f, &m, &error)) end_ranks(m.signal == SIGKILL ? SIGKILL : SIGTERM, "");
      break;
    }
    default:
      error = std::string("an unexpected ") + frame_type_name(f.type) + " frame";
  }
  if (!error.empty()) {
    say("the launcher sent " + error);
    lost_ = true;
    link_.close();
    target_.broken();
    end_ranks(SIGTERM, "");
  }
}

void Agent::launch(const Launch& l) {
  launched_ = true;
  if (ending_) return;
  RankServiceConfig c;
  c.bind = dotted(link_.local_address().sin_addr.s_addr);
  c.tag_output = (l.flags & Launch::kTagOutput) != 0;
  c.working_dir = l.working_dir;
  c.stdin_all = l.stdin_target == kStdinAll;
  c.stdin_rank = l.stdin_target >= 0 ? l.stdin_target : -1;
  RankServerConfig& s = c.server;
  s.nprocs = l.nprocs;
  for (const LaunchRank& r : l.ranks) {
    if (r.rank >= 0 && r.rank < l.nprocs) ranks_.push_back(r.rank);
  }
  s.local_ranks = ranks_;
  s.debugger_tables = (l.flags & Launch::kDebuggerTables) != 0;
  s.aggregation = (l.flags & Launch::kAggregation) != 0;
  s.max_addrlen = l.max_addrlen;
  s.hello_timeout_ms = int64_t{l.timeout_s} * 1000;
  s.silence_limit_ms = int64_t{l.timeout_s} * 1000;
  const StdinFeed feed = c.stdin_all ? StdinFeed::kAll
                         : std::find(ranks_.begin(), ranks_.end(), c.stdin_rank) != ranks_.end()
                             ? StdinFeed::kOne
                             : StdinFeed::kNone;
  const std::string too_few = raise_descriptor_limit(
      descriptors_needed(static_cast<int64_t>(ranks_.size()), feed, (l.flags & Launch::kPmi) != 0, 0),
      static_cast<int64_t>(ranks_.size()));
  if (!too_few.empty()) {
    say("cannot serve this host's ranks: " + too_few);
    lost_ = true;
    end_ranks(SIGTERM, "");
    return;
  }
  try {
    service_ = std::make_unique<RankService>(loop_, c, target_, *this);
  } catch (const std::exception& e) {
    say(e.what());
    end_ranks(SIGTERM, "");
    return;
  }
  service_->on_stdin_room([this] { tell_stdin_hold(); });
  link_.keep_alive_for(l.timeout_s);
  if ((l.flags & Launch::kPmi) != 0) {
    PmiChannelConfig pc;
    pc.nprocs = l.nprocs;
    pc.local_ranks = ranks_;
    pc.kvsname = pmi_kvsname(l.job_id);
    pc.process_mapping = l.pmi_process_mapping;
    PmiChannelObserver& observer = *this;
    pmi_ = std::make_unique<PmiChannel>(loop_, std::move(pc), observer);
  }

  const JobVariables job = service_->job_variables(l.job_id, l.timeout_s);
  // The remote shell's environment, less the job's own variables (a login
  // profile may set the job's switches: they are the launcher's to set),
  // plus what the user passed, plus the job's.
  const std::vector<std::string> base = inherited_environment(environ);
  Variables passed;
  for (const std::string& e : l.env) {
    const size_t eq = e.find('=');
    if (eq != std::string::npos && eq > 0) passed.emplace_back(e.substr(0, eq), e.substr(eq + 1));
  }
  spawning_ = true;
  RanksStarted batch;
  for (const LaunchRank& r : l.ranks) {
    if (ending_) break;
    if (r.rank < 0 || r.rank >= l.nprocs) continue;
    const char* failed = "fork";
    const pid_t pid = service_->start_rank(
        r.rank, l.argv, rank_environment(base, passed, job, r.rank, r.smp_id, r.smp_process),
        &failed, pmi_.get());
    if (pid < 0) {
      send(RankFailed{r.rank, std::string("could not be started: ") + failed + ": " +
                                  strerror(errno)});
      break;
    }
    batch.ranks.push_back({r.rank, static_cast<int32_t>(pid)});
    if (batch.ranks.size() == static_cast<size_t>(kSpawnBatch)) {
      send(batch);
      batch.ranks.clear();
      loop_.run_once(0);
    }
  }
  if (!batch.ranks.empty()) send(batch);
  spawning_ = false;
  for (auto& bytes : held_stdin_) stdin_bytes(std::move(bytes));
  held_stdin_.clear();
  held_bytes_ = 0;
  tell_stdin_hold();
}

void Agent::stdin_bytes(std::vector<uint8_t>&& bytes) {
  if (spawning_ || service_ == nullptr) {
    // Ranks still being started would miss it.
    held_bytes_ += bytes.size();
    held_stdin_.push_back(std::move(bytes));
    tell_stdin_hold();
    return;
  }
  if (stdin_ended_) return;
  if (bytes.empty()) {
    stdin_ended_ = true;
    service_->end_stdin();
    return;
  }
  service_->feed_stdin(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  tell_stdin_hold();
}

// The link is read all the time (heartbeats, the end), so it cannot slow
// the launcher down by itself: a rank that reads its input slowly would
// have all the rest pile up here. The launcher holds it instead.
void Agent::tell_stdin_hold() {
  const bool full = spawning_ || service_ == nullptr ? held_bytes_ > kStdinHeld
                                                     : service_->stdin_full();
  if (full == stdin_held_) return;
  stdin_held_ = full;
  send(StdinHold{full});
}

void Agent::rank_failed(int32_t rank, const std::string& reason, bool connection_lost) {
  if (connection_lost && service_ != nullptr && service_->ranks().process(rank).running) {
    // Probably ending: the launcher hears how, if it does so soon.
    lost_ranks_.emplace_back(rank, reason);
    loop_.add_timer(monotonic_ms() + kExitStatusWaitMs, [this, rank] {
      for (auto it = lost_ranks_.begin(); it != lost_ranks_.end(); ++it) {
        if (it->first != rank) continue;
        send(RankFailed{rank, it->second});
        lost_ranks_.erase(it);
        return;
      }
    });
    return;
  }
  send(RankFailed{rank, reason});
}

void Agent::rank_exited(int32_t rank, pid_t pid, int status) {
  lost_ranks_.erase(std::remove_if(lost_ranks_.begin(), lost_ranks_.end(),
                                   [rank](const auto& l) { return l.first == rank; }),
                    lost_ranks_.end());
  RankExited m;
  if (pmi_ != nullptr) m.note = pmi_->ended_note(rank);
  m.rank = rank;
  m.pid = static_cast<int32_t>(pid);
  m.kind = WIFSIGNALED(status) ? RankExited::kSignaled : RankExited::kExited;
  m.value = WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status);
  send(m);
}

void Agent::end_ranks(int sig, const std::string& why) {
  if (!why.empty() && !ending_) say(why + ", ending this host's ranks");
  if (pmi_ != nullptr) pmi_->end();
  if (service_ != nullptr) {
    if (!ending_) service_->end(kRankGraceMs);
    if (sig == SIGKILL) service_->kill_now();
  }
  ending_ = true;
}

int Agent::run() {
  while (!(ending_ && (service_ == nullptr || service_->ranks().running() == 0))) {
    if (loop_.run_once(-1) < 0) {
      say(std::string("epoll_wait: ") + strerror(errno));
      break;
    }
  }
  if (service_ != nullptr) {
    service_->sweep();
    service_->finish_output();
  }
  link_.flush_blocking(kLastWordsMs);
  return lost_ ? 1 : 0;
}

}  // namespace

int run_agent(const AgentConfig& config) {
  Agent agent(config);
  return agent.run();
}

}  // namespace zr
