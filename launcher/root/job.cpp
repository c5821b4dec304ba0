#include "job.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <limits.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "duration_text.hpp"
#include "event_loop.hpp"
#include "job_report.hpp"
#include "peer_check.hpp"
#include "placement.hpp"
#include "progress_line.hpp"
#include "protocol_engine.hpp"
#include "rank_spawner.hpp"
#include "shell_quote.hpp"

extern char** environ;

namespace zr {

namespace {

constexpr int64_t kGraceMs = 3000;          // SIGTERM to SIGKILL
constexpr int64_t kExitStatusWaitMs = 500;  // a lost connection awaits its exit status
constexpr int kSpawnBatch = 32;             // ranks started between event passes
constexpr int kWalltimeStatus = 124;

std::string errno_text(const char* call) { return std::string(call) + ": " + strerror(errno); }

[[noreturn]] void fail_setup(const char* call) { throw std::runtime_error(errno_text(call)); }

std::string address_text(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
}

std::string this_host_name() {
  char buf[256] = "";
  gethostname(buf, sizeof buf);
  buf[sizeof buf - 1] = '\0';
  return buf;
}

bool names_this_host(const std::string& host, const std::string& local) {
  if (host == "localhost" || host == local) return true;
  // The short form of this host's full name, or the full form of its short name.
  auto short_of = [](const std::string& h) { return h.substr(0, h.find('.')); };
  return short_of(host) == short_of(local) &&
         (host.find('.') == std::string::npos || local.find('.') == std::string::npos);
}

// A non-loopback IPv4 address of this host, for ranks on other hosts.
std::string external_address() {
  for (in_addr_t a : resolve_ipv4(this_host_name())) {
    if ((ntohl(a) >> 24) != 127) {
      char buf[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &a, buf, sizeof buf);
      return buf;
    }
  }
  ifaddrs* list = nullptr;
  std::string found;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i != nullptr && found.empty(); i = i->ifa_next) {
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
      auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      if ((ntohl(sin->sin_addr.s_addr) >> 24) == 127) continue;
      char buf[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
      found = buf;
    }
    freeifaddrs(list);
  }
  return found.empty() ? "127.0.0.1" : found;
}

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

struct Chunk {
  SharedBytes bytes;
  size_t offset = 0;
};

struct Conn {
  int fd = -1;
  ConnId id = 0;
  sockaddr_in local{};
  sockaddr_in peer{};
  std::vector<Chunk> out;
  size_t head = 0;  // first unsent chunk in `out`
  bool writing = false;
  bool close_when_flushed = false;
};

struct RankProc {
  pid_t pid = 0;
  bool running = false;
  bool finalized = false;
  std::optional<int> status;
};

enum class Phase { kRunning, kEnding, kDone };

class Job final : public EngineSink {
 public:
  explicit Job(const Options& options);
  ~Job() override;
  int run();

  // EngineSink
  void send(ConnId conn, const SharedBytes& bytes) override;
  void send_byte(ConnId conn, unsigned char byte) override;
  void close(ConnId conn) override;
  bool peer_may_be(ConnId conn, int32_t rank) override;
  void bad_peer(ConnId conn, const std::string& reason) override;
  void rank_failed(int32_t rank, const std::string& reason) override;
  void job_aborted(int32_t rank, int32_t code) override;
  void milestone(Milestone what, int32_t rank) override;

 private:
  void plan();
  void open_listener();
  void open_signals();
  void raise_descriptor_limit();
  std::vector<std::pair<std::string, std::string>> rank_variables(int32_t rank) const;
  void spawn_rank(int32_t rank);

  void pass(int timeout_ms);
  int next_timeout_ms(int64_t now) const;
  void accept_all();
  void serve(Conn& c, uint32_t events);
  void flush(Conn& c);
  void drop(Conn& c);
  Conn* find(ConnId id);
  void read_signals();
  void reap();
  void rank_exited(int32_t rank, int status);
  void check_timers(int64_t now);
  void check_success();

  std::string rank_label(int32_t rank) const;
  void message(const std::string& text);
  void end_job(int status, const std::string& text, const char* outcome);
  void signal_ranks(int sig);
  void sweep_groups();
  void write_report_file();
  double since_start(int64_t ms) const { return static_cast<double>(ms - start_ms_) / 1000.0; }

  Options opt_;
  int64_t start_ms_;
  std::string local_host_;
  Placement placement_;
  std::vector<bool> host_forked_;     // per placement host: started without the remote shell
  std::vector<bool> host_on_machine_; // per placement host: resolves to this machine
  std::vector<std::vector<in_addr_t>> host_addrs_;
  bool multi_host_ = false;
  int32_t timeout_ = 0;
  int32_t id_ = 0;
  std::string bind_;
  std::string cwd_;
  std::vector<std::string> base_env_;
  std::vector<std::string> rsh_;

  EventLoop loop_;
  int listen_fd_ = -1;
  sockaddr_in listen_addr_{};
  int signal_fd_ = -1;
  sigset_t old_mask_{};
  std::unique_ptr<ProtocolEngine> engine_;
  std::vector<Conn> conns_;  // indexed by descriptor
  uint32_t generation_ = 0;
  std::vector<RankProc> ranks_;
  std::unordered_map<pid_t, int32_t> rank_of_pid_;
  int32_t started_ = 0;
  int64_t open_conns_ = 0;
  int32_t running_ = 0;
  ProgressLine progress_;

  Phase phase_ = Phase::kRunning;
  int exit_status_ = 0;
  std::string outcome_ = "success";
  int64_t grace_deadline_ = -1;
  bool killed_ = false;
  int64_t linger_deadline_ = -1;
  int64_t walltime_deadline_ = -1;
  // A rank whose connection was lost: its exit status is awaited briefly so
  // that the message can say how it ended.
  int32_t lost_rank_ = -1;
  std::string lost_reason_;
  int64_t lost_deadline_ = -1;
  int32_t closing_rank_ = -1;  // set while the engine hears of a closed connection
  std::optional<double> t_spawned_, t_hellos_, t_tables_, t_last_finalize_, t_end_;
};

Job::Job(const Options& options)
    : opt_(options),
      start_ms_(monotonic_ms()),
      local_host_(this_host_name()),
      progress_(STDERR_FILENO, options.np) {
  plan();
  // Orphans of the ranks come to the launcher, so it can reap them.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  raise_descriptor_limit();
  open_signals();
  open_listener();

  EngineConfig config;
  config.nprocs = opt_.np;
  config.debugger_tables = opt_.debugger_tables;
  config.aggregation = opt_.aggregation;
  config.max_addrlen = opt_.max_addrlen;
  config.hello_timeout_ms = int64_t{timeout_} * 1000;
  config.silence_limit_ms = int64_t{timeout_} * 1000;
  for (int32_t r = 0; r < opt_.np; ++r) {
    int h = placement_.rank_host[r];
    config.rank_hosts.push_back(host_forked_[h] ? local_host_ : placement_.host_names[h]);
  }
  engine_ = std::make_unique<ProtocolEngine>(std::move(config), *this);
}

Job::~Job() {
  for (Conn& c : conns_) {
    if (c.fd >= 0) ::close(c.fd);
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (signal_fd_ >= 0) ::close(signal_fd_);
  sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
}

void Job::plan() {
  placement_ = place_ranks(opt_.np, opt_.hosts, local_host_);
  const size_t hosts = placement_.host_names.size();
  host_forked_.assign(hosts, false);
  host_on_machine_.assign(hosts, false);
  host_addrs_.assign(hosts, {});
  for (size_t h = 0; h < hosts; ++h) {
    const std::string& name = placement_.host_names[h];
    host_forked_[h] = opt_.hosts.empty() || names_this_host(name, local_host_);
    if (host_forked_[h]) continue;
    multi_host_ = true;
    host_addrs_[h] = resolve_ipv4(name);
    for (in_addr_t a : host_addrs_[h]) host_on_machine_[h] = host_on_machine_[h] || is_local_address(a);
  }
  timeout_ = opt_.timeout >= 0 ? opt_.timeout : default_timeout(opt_.np, multi_host_);
  if (opt_.id != 0) {
    id_ = opt_.id;
  } else {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    uint32_t mixed = static_cast<uint32_t>(getpid()) * 2654435761u ^
                     static_cast<uint32_t>(ts.tv_nsec) ^ static_cast<uint32_t>(ts.tv_sec);
    id_ = static_cast<int32_t>(mixed & 0x7fffffff);
    if (id_ == 0) id_ = 1;
  }
  if (!opt_.bind.empty()) {
    bind_ = opt_.bind;
  } else {
    bool all_here = true;
    for (size_t h = 0; h < hosts; ++h) all_here = all_here && (host_forked_[h] || host_on_machine_[h]);
    bind_ = all_here ? "127.0.0.1" : external_address();
  }
  char dir[PATH_MAX];
  if (getcwd(dir, sizeof dir) == nullptr) fail_setup("getcwd");
  cwd_ = dir;
  base_env_ = inherited_environment(environ);
  rsh_ = split_words(opt_.rsh);
  if (multi_host_ && rsh_.empty()) throw std::runtime_error("--rsh names no command");
  if (multi_host_ && (opt_.command.front().find('=') != std::string::npos ||
                      opt_.command.front().rfind('-', 0) == 0)) {
    // The remote line runs the program through env, which would take such a
    // name for a variable or an option.
    throw std::runtime_error("cannot start '" + opt_.command.front() + "' on other hosts");
  }
}

void Job::raise_descriptor_limit() {
  rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) fail_setup("getrlimit");
  // A connection per rank, bad peers, and the launcher's own descriptors.
  rlim_t need = static_cast<rlim_t>(opt_.np) + 256;
  if (lim.rlim_cur >= need) return;
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < need) {
    throw std::runtime_error("a job of " + std::to_string(opt_.np) + " ranks needs " +
                             std::to_string(need) + " descriptors, the hard limit is " +
                             std::to_string(lim.rlim_max));
  }
  lim.rlim_cur = need;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) fail_setup("setrlimit");
}

void Job::open_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  if (sigprocmask(SIG_BLOCK, &set, &old_mask_) != 0) fail_setup("sigprocmask");
  signal_fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signal_fd_ < 0) fail_setup("signalfd");
  if (loop_.watch(signal_fd_, EPOLLIN, [this](uint32_t) { read_signals(); }) != 0) {
    fail_setup("epoll_ctl");
  }
}

void Job::open_listener() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) fail_setup("socket");
  listen_addr_.sin_family = AF_INET;
  if (inet_pton(AF_INET, bind_.c_str(), &listen_addr_.sin_addr) != 1) {
    throw std::runtime_error("cannot listen on '" + bind_ + "': not an IPv4 address");
  }
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&listen_addr_), sizeof listen_addr_) != 0) {
    throw std::runtime_error("bind " + bind_ + ": " + strerror(errno));
  }
  // The kernel caps the backlog at its own maximum; ask for all of it.
  if (listen(listen_fd_, INT_MAX) != 0) fail_setup("listen");
  socklen_t len = sizeof listen_addr_;
  if (getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&listen_addr_), &len) != 0) {
    fail_setup("getsockname");
  }
  if (loop_.watch(listen_fd_, EPOLLIN, [this](uint32_t) { accept_all(); }) != 0) {
    fail_setup("epoll_ctl");
  }
}

std::vector<std::pair<std::string, std::string>> Job::rank_variables(int32_t rank) const {
  std::vector<std::pair<std::string, std::string>> vars = {
      {"ZAVARE_HOST", bind_},
      {"ZAVARE_PORT", std::to_string(ntohs(listen_addr_.sin_port))},
      {"ZAVARE_NPROCS", std::to_string(opt_.np)},
      {"ZAVARE_RANK", std::to_string(rank)},
      {"ZAVARE_ID", std::to_string(id_)},
      {"SMP_ID", std::to_string(placement_.smp_id[rank])},
      {"SMP_PROCESS", std::to_string(placement_.smp_process[rank])},
      {"ZAVARE_TIMEOUT", std::to_string(timeout_)},
  };
  if (opt_.debugger_tables) vars.emplace_back("USE_TOTALVIEW", "1");
  if (opt_.aggregation) vars.emplace_back("DOZIDU_AGGR_ENABLE", "1");
  return vars;
}

void Job::spawn_rank(int32_t rank) {
  const int h = placement_.rank_host[rank];
  auto vars = rank_variables(rank);
  pid_t pid;
  if (host_forked_[h]) {
    std::vector<std::string> env = base_env_;
    for (auto& [name, value] : vars) env.push_back(name + "=" + value);
    pid = spawn_process(opt_.command, env);
  } else {
    // A remote shell starts from the remote host's environment: switch the
    // job's switches off there explicitly.
    std::vector<std::string> program;
    if (!opt_.aggregation) vars.emplace_back("DOZIDU_AGGR_ENABLE", "0");
    if (!opt_.debugger_tables) program = {"env", "-u", "USE_TOTALVIEW"};
    program.insert(program.end(), opt_.command.begin(), opt_.command.end());
    std::vector<std::string> argv = rsh_;
    argv.push_back(placement_.host_names[h]);
    argv.push_back(remote_command_line(cwd_, vars, program));
    pid = spawn_process(argv, base_env_);
  }
  if (pid < 0) {
    end_job(1, "zavare_run: cannot start rank " + std::to_string(rank) + ": " + errno_text("fork"),
            "spawn failed");
    return;
  }
  ranks_[rank].pid = pid;
  ranks_[rank].running = true;
  rank_of_pid_[pid] = rank;
  ++started_;
  ++running_;
}

int Job::run() {
  ranks_.assign(opt_.np, RankProc{});
  if (opt_.walltime > 0) walltime_deadline_ = start_ms_ + static_cast<int64_t>(opt_.walltime * 1000);
  // Serve the ranks that already started while the rest are being started,
  // so that the backlog drains and no early rank waits on the last fork.
  if (opt_.external_ranks) {
    // Whoever starts the ranks needs these; flushed before any rank exists.
    printf("ZAVARE_HOST=%s ZAVARE_PORT=%d ZAVARE_NPROCS=%d ZAVARE_ID=%d ZAVARE_TIMEOUT=%d\n",
           bind_.c_str(), ntohs(listen_addr_.sin_port), opt_.np, id_, timeout_);
    fflush(stdout);
  }
  for (int32_t r = 0; r < opt_.np && phase_ == Phase::kRunning && !opt_.external_ranks; ++r) {
    spawn_rank(r);
    if ((r + 1) % kSpawnBatch == 0) pass(0);
  }
  if (phase_ == Phase::kRunning) t_spawned_ = since_start(monotonic_ms());
  while (phase_ != Phase::kDone) {
    pass(next_timeout_ms(monotonic_ms()));
  }
  progress_.clear();
  t_end_ = since_start(monotonic_ms());
  sweep_groups();
  write_report_file();
  return exit_status_;
}

int Job::next_timeout_ms(int64_t now) const {
  int64_t next = -1;
  auto consider = [&next](int64_t t) {
    if (t >= 0 && (next < 0 || t < next)) next = t;
  };
  if (phase_ == Phase::kRunning) {
    consider(engine_->next_deadline_ms());
    consider(linger_deadline_);
    consider(walltime_deadline_);
    consider(lost_deadline_);
    if (progress_.enabled()) consider(now + 200);
  } else {
    consider(grace_deadline_);
  }
  if (next < 0) return -1;
  return static_cast<int>(std::clamp<int64_t>(next - now, 0, 60000));
}

void Job::pass(int timeout_ms) {
  if (loop_.run_once(timeout_ms) < 0) {
    end_job(1, "zavare_run: " + errno_text("epoll_wait"), "launcher error");
  }
  const int64_t now = monotonic_ms();
  check_timers(now);
  if (phase_ == Phase::kRunning) {
    progress_.update(now, started_, engine_->ranks_connected(), engine_->ranks_finalized());
  }
}

Conn* Job::find(ConnId id) {
  const size_t fd = static_cast<size_t>(id & 0xffffffffu);
  if (fd >= conns_.size() || conns_[fd].fd < 0 || conns_[fd].id != id) return nullptr;
  return &conns_[fd];
}

void Job::accept_all() {
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN) message("zavare_run: " + errno_text("accept4"));
      return;
    }
    if (phase_ != Phase::kRunning) {
      ::close(fd);
      continue;
    }
    if (static_cast<size_t>(fd) >= conns_.size()) conns_.resize(static_cast<size_t>(fd) + 64);
    Conn& c = conns_[fd];
    c = Conn{};
    c.fd = fd;
    c.id = (static_cast<uint64_t>(++generation_ & 0x7fffffffu) << 32) | static_cast<uint32_t>(fd);
    c.peer = peer;
    len = sizeof c.local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&c.local), &len);
    const ConnId id = c.id;
    auto handler = [this, id](uint32_t events) {
      if (Conn* conn = find(id)) serve(*conn, events);
    };
    if (loop_.watch(fd, EPOLLIN | EPOLLRDHUP, handler) != 0) {
      message("zavare_run: " + errno_text("epoll_ctl"));
      ::close(fd);
      c.fd = -1;
      continue;
    }
    ++open_conns_;
    engine_->on_open(c.id, monotonic_ms());
  }
}

void Job::serve(Conn& c, uint32_t events) {
  const ConnId id = c.id;
  if (events & EPOLLOUT) {
    flush(c);
    if (find(id) == nullptr) return;
  }
  if (!(events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) return;
  unsigned char buf[65536];
  for (int rounds = 0; rounds < 4 && phase_ == Phase::kRunning; ++rounds) {
    ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n > 0) {
      engine_->on_data(id, buf, static_cast<size_t>(n), monotonic_ms());
      if (find(id) == nullptr) return;
      if (static_cast<size_t>(n) < sizeof buf) return;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // End of stream or an error such as a reset.
    closing_rank_ = engine_->rank_of(id);
    loop_.unwatch(c.fd);
    engine_->on_close(id, monotonic_ms());
    closing_rank_ = -1;
    if (Conn* still = find(id)) drop(*still);
    return;
  }
}

void Job::flush(Conn& c) {
  while (c.head < c.out.size()) {
    Chunk& k = c.out[c.head];
    const auto& bytes = *k.bytes;
    ssize_t n = ::send(c.fd, bytes.data() + k.offset, bytes.size() - k.offset,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      // The peer is gone; reading will report it.
      c.out.clear();
      c.head = 0;
      break;
    }
    k.offset += static_cast<size_t>(n);
    if (k.offset < bytes.size()) break;
    k.bytes.reset();
    ++c.head;
  }
  if (c.head == c.out.size()) {
    c.out.clear();
    c.head = 0;
  }
  const bool pending = !c.out.empty();
  if (!pending && c.close_when_flushed) {
    drop(c);
    return;
  }
  if (pending != c.writing) {
    c.writing = pending;
    loop_.set_interest(c.fd, EPOLLIN | EPOLLRDHUP | (pending ? uint32_t{EPOLLOUT} : 0u));
  }
}

void Job::drop(Conn& c) {
  loop_.unwatch(c.fd);
  ::close(c.fd);
  c = Conn{};
  --open_conns_;
  // Simulated ranks have no process whose exit would end the job.
  if (opt_.external_ranks && phase_ == Phase::kRunning) check_success();
}

void Job::send(ConnId conn, const SharedBytes& bytes) {
  Conn* c = find(conn);
  if (c == nullptr || bytes == nullptr || bytes->empty()) return;
  c->out.push_back(Chunk{bytes, 0});
  if (!c->writing) flush(*c);
}

void Job::send_byte(ConnId conn, unsigned char byte) {
  // One shared buffer per byte value: acknowledgements never allocate.
  static std::vector<SharedBytes> single(256);
  if (single[byte] == nullptr) {
    single[byte] = std::make_shared<const std::vector<unsigned char>>(1, byte);
  }
  send(conn, single[byte]);
}

void Job::close(ConnId conn) {
  Conn* c = find(conn);
  if (c == nullptr) return;
  if (c->out.empty()) {
    drop(*c);
  } else {
    c->close_when_flushed = true;
  }
}

bool Job::peer_may_be(ConnId conn, int32_t rank) {
  Conn* c = find(conn);
  if (c == nullptr || rank < 0 || rank >= opt_.np) return false;
  if (opt_.external_ranks) return is_local_address(c->peer.sin_addr.s_addr);
  const int h = placement_.rank_host[rank];
  if (host_forked_[h]) {
    const RankProc& p = ranks_[rank];
    if (!p.running) return false;
    ino_t inode = peer_socket_inode(c->local, c->peer);
    return inode != 0 && process_tree_holds_socket(p.pid, inode);
  }
  const in_addr_t from = c->peer.sin_addr.s_addr;
  const auto& addrs = host_addrs_[h];
  if (std::find(addrs.begin(), addrs.end(), from) != addrs.end()) return true;
  // A host name that resolves to this machine may connect from any of its
  // addresses (over loopback, the source is 127.0.0.1).
  return host_on_machine_[h] && is_local_address(from);
}

void Job::bad_peer(ConnId conn, const std::string& reason) {
  Conn* c = find(conn);
  std::string who = c != nullptr ? address_text(c->peer) : std::string("a peer");
  message("zavare_run: rejected connection from " + who + ": " + reason);
}

void Job::rank_failed(int32_t rank, const std::string& reason) {
  if (phase_ != Phase::kRunning) return;
  if (rank == closing_rank_ && rank >= 0 && ranks_[rank].running && lost_rank_ < 0) {
    // Probably the process is ending: say how, if it does so soon.
    lost_rank_ = rank;
    lost_reason_ = reason;
    lost_deadline_ = monotonic_ms() + kExitStatusWaitMs;
    return;
  }
  end_job(1, "zavare_run: " + rank_label(rank) + " " + reason, "rank failed");
}

void Job::job_aborted(int32_t rank, int32_t code) {
  const int status = code >= 1 && code <= 255 ? code : 1;
  end_job(status,
          "zavare_run: rank " + std::to_string(rank) + " aborted the job with code " +
              std::to_string(code),
          "aborted");
}

void Job::milestone(Milestone what, int32_t rank) {
  const double t = since_start(monotonic_ms());
  switch (what) {
    case Milestone::kAllHellosIn:
      t_hellos_ = t;
      break;
    case Milestone::kTablesSent:
      t_tables_ = t;
      if (opt_.linger >= 0) {
        linger_deadline_ = monotonic_ms() + static_cast<int64_t>(opt_.linger * 1000);
      }
      break;
    case Milestone::kRankFinalized:
      if (rank >= 0 && rank < opt_.np) ranks_[rank].finalized = true;
      t_last_finalize_ = t;
      break;
    case Milestone::kRankConnected:
    case Milestone::kBarrierReleased:
      break;
  }
}

void Job::read_signals() {
  signalfd_siginfo info;
  while (read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    const int sig = static_cast<int>(info.ssi_signo);
    if (sig == SIGCHLD) {
      reap();
    } else if (phase_ == Phase::kRunning) {
      end_job(128 + sig, std::string("zavare_run: received SIG") + sigabbrev_np(sig) +
                             ", ending the job", "interrupted");
    } else if (!killed_) {
      // Asked again while ending: do not wait out the grace period.
      signal_ranks(SIGKILL);
      killed_ = true;
    }
  }
}

void Job::reap() {
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return;
    auto it = rank_of_pid_.find(pid);
    if (it == rank_of_pid_.end()) continue;
    rank_exited(it->second, status);
  }
}

void Job::rank_exited(int32_t rank, int status) {
  RankProc& p = ranks_[rank];
  p.running = false;
  p.status = status;
  --running_;
  if (phase_ == Phase::kRunning) {
    const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!clean || !p.finalized) {
      std::string text = "zavare_run: " + rank_label(rank) + " " + status_text(status);
      if (!p.finalized) text += " before finalizing";
      if (rank == lost_rank_) lost_rank_ = -1;
      end_job(clean ? 1 : exit_status_for(status), text, "rank failed");
    } else {
      check_success();
    }
  }
  if (phase_ == Phase::kEnding && running_ == 0) phase_ = Phase::kDone;
}

void Job::check_success() {
  if (running_ != 0 || !engine_->all_finalized()) return;
  if (opt_.external_ranks && open_conns_ != 0) return;
  for (const RankProc& p : ranks_) {
    if (!p.finalized) return;
  }
  phase_ = Phase::kDone;
  exit_status_ = 0;
}

void Job::check_timers(int64_t now) {
  if (phase_ == Phase::kRunning) {
    engine_->on_tick(now);
    if (phase_ != Phase::kRunning) return;
    if (lost_rank_ >= 0 && now >= lost_deadline_) {
      int32_t rank = lost_rank_;
      lost_rank_ = -1;
      lost_deadline_ = -1;
      end_job(1, "zavare_run: " + rank_label(rank) + " " + lost_reason_, "rank failed");
      return;
    }
    if (walltime_deadline_ >= 0 && now >= walltime_deadline_) {
      end_job(kWalltimeStatus,
              "zavare_run: walltime of " + seconds_text(walltime_deadline_ - start_ms_) +
                  " s reached, ending the job",
              "walltime");
      return;
    }
    if (linger_deadline_ >= 0 && now >= linger_deadline_) {
      // The programs were meant to run until stopped: that is success.
      end_job(0, "", "success");
      return;
    }
  } else if (phase_ == Phase::kEnding) {
    if (running_ == 0) {
      phase_ = Phase::kDone;
    } else if (!killed_ && now >= grace_deadline_) {
      signal_ranks(SIGKILL);
      killed_ = true;
      grace_deadline_ = -1;
    }
  }
}

std::string Job::rank_label(int32_t rank) const {
  if (rank < 0 || rank >= opt_.np) return "rank " + std::to_string(rank);
  const int h = placement_.rank_host[rank];
  std::string host = host_forked_[h] ? local_host_ : placement_.host_names[h];
  std::string label = "rank " + std::to_string(rank) + " (host " + host;
  if (ranks_[rank].pid > 0) label += ", pid " + std::to_string(ranks_[rank].pid);
  return label + ")";
}

void Job::message(const std::string& text) {
  progress_.clear();
  std::string line = text + "\n";
  ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

void Job::end_job(int status, const std::string& text, const char* outcome) {
  if (phase_ != Phase::kRunning) return;
  if (!text.empty()) message(text);
  exit_status_ = status;
  outcome_ = outcome;
  phase_ = Phase::kEnding;
  signal_ranks(SIGTERM);
  // Ranks on other hosts end through their client when the connection goes.
  for (Conn& c : conns_) {
    if (c.fd >= 0) drop(c);
  }
  grace_deadline_ = monotonic_ms() + kGraceMs;
  if (running_ == 0) phase_ = Phase::kDone;
}

void Job::signal_ranks(int sig) {
  for (const RankProc& p : ranks_) {
    if (!p.running) continue;
    killpg(p.pid, sig);
    // A stopped rank would hold its SIGTERM until the grace period ends.
    if (sig != SIGKILL) killpg(p.pid, SIGCONT);
  }
}

void Job::sweep_groups() {
  // Whatever a rank left behind in its process group goes with it.
  for (const RankProc& p : ranks_) {
    if (p.pid > 0) killpg(p.pid, SIGKILL);
  }
  // As the job's subreaper the launcher inherits those orphans: wait for
  // them so that none outlives it, but never hang on one that left the
  // group and lives on.
  const int64_t give_up = monotonic_ms() + 2000;
  for (;;) {
    pid_t pid = waitpid(-1, nullptr, WNOHANG);
    if (pid < 0 && errno == EINTR) continue;
    if (pid < 0 || monotonic_ms() >= give_up) return;
    if (pid == 0) {
      timespec pause{0, 5 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
  }
}

void Job::write_report_file() {
  if (opt_.report.empty()) return;
  JobReport r;
  r.np = opt_.np;
  r.id = id_;
  r.command = opt_.command;
  r.hosts = placement_.host_names;
  for (size_t h = 0; h < r.hosts.size(); ++h) {
    if (host_forked_[h]) r.hosts[h] = local_host_;
  }
  r.exit_status = exit_status_;
  r.outcome = outcome_;
  r.spawn_done = t_spawned_;
  r.all_hellos_in = t_hellos_;
  r.tables_sent = t_tables_;
  r.last_finalize = t_last_finalize_;
  r.job_end = t_end_;
  for (int32_t rank = 0; rank < opt_.np; ++rank) {
    const RankProc& p = ranks_[rank];
    RankReport rr;
    rr.rank = rank;
    rr.host = r.hosts[placement_.rank_host[rank]];
    rr.pid = p.pid;
    if (p.status) {
      if (WIFEXITED(*p.status)) rr.exit_code = WEXITSTATUS(*p.status);
      if (WIFSIGNALED(*p.status)) rr.signal = WTERMSIG(*p.status);
    }
    rr.finalized = p.finalized;
    r.ranks.push_back(rr);
  }
  if (!write_report(opt_.report, r)) {
    message("zavare_run: cannot write report " + opt_.report + ": " + strerror(errno));
  }
}

}  // namespace

int run_job(const Options& options) {
  Job job(options);
  return job.run();
}

}  // namespace zr
