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

#include "event_loop.hpp"
#include "frame_link.hpp"
#include "ipv4_text.hpp"
#include "link_frames.hpp"
#include "direct_modex.hpp"
#include "spawn_frames.hpp"
#include "output_target.hpp"
#include "rank_env.hpp"
#include "host_server.hpp"
#include "stop_signals.hpp"

extern char** environ;

namespace zr {

namespace {

constexpr int64_t kLastWordsMs = 2000;      // for the last frames to leave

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

class Agent final : private HostServerUp {
 public:
  explicit Agent(const AgentConfig& config);
  ~Agent() override;
  int run();

 private:
  // HostServerUp: this host's ranks, up the link.
  void ranks_started(const std::vector<RankPid>& ranks) override {
    RanksStarted m;
    m.ranks = ranks;
    send(m);
  }
  void rank_connected(int32_t rank) override { send(RankConnected{rank}); }
  void hellos_in(int, std::vector<RankHello> hellos) override {
    HostHellos m;
    m.hellos = std::move(hellos);
    send(m);
  }
  void barrier_in(int) override { send(BarrierIn{}); }
  void rank_finalized(int32_t rank) override { send(RankFinalized{rank}); }
  void job_aborted(int32_t rank, int32_t code, const std::string& words) override {
    // The launcher names the rank and the code; the rank's own words come first.
    if (!words.empty()) send(LinkMessage{"rank " + std::to_string(rank) + " aborting: " + words});
    send(JobAbort{rank, code});
  }
  void rank_failed(int32_t rank, const std::string& reason) override {
    send(RankFailed{rank, reason});
  }
  void rank_exited(int32_t rank, int32_t pid, int status, const std::string& note) override;
  void pmi_fence_in(int, Pmi1Puts puts) override { send(PmiFenceIn{std::move(puts)}); }
  void pmix_fence_in(int, std::vector<uint8_t> data) override {
    send(PmixFenceIn{std::move(data)});
  }
  void names_request(int, NameRequest request) override { send(request); }
  void pmix_collective_in(int, PmixCollectiveIn request) override { send(request); }
  void spawn_request(int, SpawnRequest request) override { send(request); }
  void spawn_started(int, SpawnStarted started) override { send(started); }
  void dmodex_request(int, DmodexRequest request) override { send(request); }
  void dmodex_data(int, DmodexData data) override { send(data); }
  void stdin_hold(int, bool hold) override { send(StdinHold{hold}); }
  void message(const std::string& text) override { send(LinkMessage{text}); }
  void ranks_bound(const std::vector<RankCpus>& ranks) override { send(RanksBound{ranks}); }

  template <typename M>
  void send(const M& m) {
    if (link_.open()) link_.send(encode(m));
  }
  void frame(Frame&& f);
  void launch(Launch&& l);
  void end_ranks(int sig, const std::string& why);
  void say(const std::string& text);
  void watch_input();

  AgentConfig config_;
  EventLoop loop_;
  FrameLink link_;
  LinkTarget target_;
  std::unique_ptr<HostServer> server_;
  std::unique_ptr<StopSignals> signals_;
  bool launched_ = false;
  bool ending_ = false;
  bool lost_ = false;  // the launcher is gone: report nothing more
  // Input that came before the LAUNCH frame.
  std::vector<std::vector<uint8_t>> early_stdin_;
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
        launch(std::move(l));
      }
      break;
    }
    case FrameType::kReply: {
      Reply m;
      if (!decode(f, &m, &error) || server_ == nullptr) break;
      server_->deliver_reply(shared_bytes(std::move(m.table)));
      break;
    }
    case FrameType::kBarrierRelease: {
      BarrierRelease m;
      if (decode(f, &m, &error) && server_ != nullptr) server_->release_barrier();
      break;
    }
    case FrameType::kPmiFenceOut: {
      PmiFenceOut m;
      if (!decode(f, &m, &error)) break;
      if (server_ == nullptr || !server_->pmi_fence_out(m.puts)) {
        error = "a PMI_FENCE_OUT frame in a job without PMI";
      }
      break;
    }
    case FrameType::kPmixFenceOut: {
      PmixFenceOut m;
      if (!decode(f, &m, &error)) break;
      if (server_ == nullptr || !server_->pmix_fence_out(m.data)) {
        error = "a PMIX_FENCE_OUT frame in a job without PMIx";
      }
      break;
    }
    case FrameType::kNameAnswer: {
      NameAnswer m;
      if (!decode(f, &m, &error)) break;
      if (server_ == nullptr || !server_->names_answer(m)) {
        error = "a NAME_ANSWER frame for names of " + m.family + ", which this host does not serve";
      }
      break;
    }
    case FrameType::kPmixConnectOut: {
      PmixCollectiveOut m;
      if (!decode(f, &m, &error)) break;
      if (server_ == nullptr || !server_->pmix_collective_out(m)) {
        error = "a PMIX_CONNECT_OUT frame in a job without PMIx";
      }
      break;
    }
    case FrameType::kSpawnLaunch: {
      SpawnLaunch m;
      if (!decode(f, &m, &error)) break;
      if (server_ == nullptr || !server_->spawn_launch(m)) {
        error = "a SPAWN_LAUNCH frame in a job without PMIx";
      }
      break;
    }
    case FrameType::kDmodexFetch: {
      DmodexFetch m;
      if (!decode(f, &m, &error)) break;
      if (server_ == nullptr || !server_->dmodex_fetch(m)) error = "a DMODEX_FETCH frame in a job without PMIx";
      break;
    }
    case FrameType::kDmodexAnswer: {
      DmodexAnswer m;
      if (!decode(f, &m, &error)) break;
      if (server_ == nullptr || !server_->dmodex_answer(m)) error = "a DMODEX_ANSWER frame in a job without PMIx";
      break;
    }
    case FrameType::kSpawnGo: {
      SpawnGo m;
      if (!decode(f, &m, &error)) break;
      if (server_ == nullptr || !server_->spawn_go(m)) error = "a SPAWN_GO frame in a job without PMIx";
      break;
    }
    case FrameType::kSpawnAnswer: {
      SpawnAnswer m;
      if (!decode(f, &m, &error)) break;
      if (server_ == nullptr || !server_->spawn_answer(m)) {
        error = "a SPAWN_ANSWER frame in a job without PMIx";
      }
      break;
    }
    case FrameType::kStdin: {
      StdinBytes m;
      if (!decode(f, &m, &error)) break;
      if (server_ != nullptr) {
        server_->stdin_bytes(std::move(m.bytes));
      } else {
        early_stdin_.push_back(std::move(m.bytes));
      }
      break;
    }
    case FrameType::kSignal: {
      SignalRanks m;
      if (!decode(f, &m, &error)) break;
      // The launcher stops itself next: its silence until it resumes is no loss.
      if (m.signal == SIGTSTP) link_.excuse_silence();
      if (server_ != nullptr) server_->pass_signal(m.signal);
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

void Agent::launch(Launch&& l) {
  launched_ = true;
  if (ending_) return;
  HostServerConfig c;
  c.launch = std::move(l);
  const std::string too_few = HostServer::raise_descriptor_limit(
      c, 0, static_cast<int64_t>(c.launch.ranks.size()));
  if (!too_few.empty()) {
    say("cannot serve this host's ranks: " + too_few);
    lost_ = true;
    end_ranks(SIGTERM, "");
    return;
  }
  link_.keep_alive_for(c.launch.timeout_s);
  c.bind = dotted(link_.local_address().sin_addr.s_addr);
  c.host_name = config_.host;
  // The remote shell's environment, less the job's own variables (a login
  // profile may set the job's switches: they are the launcher's to set).
  c.base_env = inherited_environment(environ);
  try {
    HostServerUp& up = *this;
    server_ = std::make_unique<HostServer>(loop_, std::move(c), target_, up);
  } catch (const std::exception& e) {
    say(e.what());
    end_ranks(SIGTERM, "");
    return;
  }
  for (auto& bytes : early_stdin_) server_->stdin_bytes(std::move(bytes));
  early_stdin_.clear();
  server_->start_ranks();
}

void Agent::rank_exited(int32_t rank, int32_t pid, int status, const std::string& note) {
  RankExited m;
  m.note = note;
  m.rank = rank;
  m.pid = pid;
  m.kind = WIFSIGNALED(status) ? RankExited::kSignaled : RankExited::kExited;
  m.value = WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status);
  send(m);
}

void Agent::end_ranks(int sig, const std::string& why) {
  if (!why.empty() && !ending_) say(why + ", ending this host's ranks");
  if (server_ != nullptr) server_->end(sig);
  ending_ = true;
}

int Agent::run() {
  while (!(ending_ && (server_ == nullptr || server_->running() == 0))) {
    if (loop_.run_once(-1) < 0) {
      say(std::string("epoll_wait: ") + strerror(errno));
      break;
    }
  }
  if (server_ != nullptr) {
    server_->sweep();
    server_->finish_output();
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
