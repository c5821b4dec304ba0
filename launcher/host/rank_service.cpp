#include "rank_service.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include "peer_check.hpp"

namespace zr {

namespace {

std::string address_text(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
}

}  // namespace

RankService::RankService(EventLoop& loop, RankServiceConfig config, RankServiceObserver& up)
    : loop_(loop), config_(std::move(config)), up_(up) {
  const int32_t n = config_.engine.nprocs;
  finalized_.assign(static_cast<size_t>(n), false);
  config_.rank_here.resize(static_cast<size_t>(n), false);
  output_ = std::make_unique<RankOutput>(loop_, n, STDOUT_FILENO, STDERR_FILENO);
  ranks_ = std::make_unique<LocalRanks>(loop_, n, [this](int32_t rank, pid_t pid, int status) {
    // Its last words before the news of its end.
    output_->rank_ended(rank);
    up_.rank_exited(rank, pid, status);
  });
  ConnectionHandler& handler = *this;
  listener_ = std::make_unique<RankListener>(loop_, config_.bind, handler);
  listener_->on_error([this](const std::string& text) { up_.message(text); });
  listener_->on_closed([this] {
    if (serving_) up_.connection_closed();
  });
  EngineSink& sink = *this;
  engine_ = std::make_unique<ProtocolEngine>(config_.engine, sink);
  // The engine's deadlines move with every event it sees: follow them
  // before each wait rather than after each event.
  loop_.add_before_wait([this] { arm_engine_timer(); });
}

RankService::~RankService() {
  if (engine_timer_ != 0) loop_.cancel_timer(engine_timer_);
}

void RankService::arm_engine_timer() {
  const int64_t at = serving_ ? engine_->next_deadline_ms() : -1;
  if (at == engine_timer_at_ && (engine_timer_ != 0 || at < 0)) return;
  if (engine_timer_ != 0) loop_.cancel_timer(engine_timer_);
  engine_timer_ = 0;
  engine_timer_at_ = at;
  if (at < 0) return;
  engine_timer_ = loop_.add_timer(at, [this] {
    engine_timer_ = 0;
    engine_timer_at_ = -1;
    if (serving_) engine_->on_tick(monotonic_ms());
  });
}

pid_t RankService::start_rank(int32_t rank, const std::vector<std::string>& argv,
                              const std::vector<std::string>& env, const char** failed_call,
                              int keep_fd) {
  int child[2];
  if (output_->open(rank, child) != 0) {
    *failed_call = "pipe2";
    return -1;
  }
  const pid_t pid = ranks_->start(rank, argv, env, child[0], child[1], keep_fd);
  const int err = errno;
  output_->spawned(rank);
  errno = err;
  if (pid < 0) *failed_call = "fork";
  return pid;
}

void RankService::end(int64_t grace_ms) {
  serving_ = false;
  ranks_->terminate(grace_ms);
  listener_->close_all_and_refuse();
}

void RankService::on_open(ConnId conn, int64_t now_ms) {
  if (serving_) engine_->on_open(conn, now_ms);
}

void RankService::on_data(ConnId conn, const unsigned char* bytes, size_t n, int64_t now_ms) {
  if (serving_) engine_->on_data(conn, bytes, n, now_ms);
}

void RankService::on_close(ConnId conn, int64_t now_ms) {
  if (!serving_) return;
  closing_rank_ = engine_->rank_of(conn);
  engine_->on_close(conn, now_ms);
  closing_rank_ = -1;
}

bool RankService::peer_may_be(ConnId conn, int32_t rank) {
  sockaddr_in local{}, peer{};
  if (!listener_->endpoints(conn, &local, &peer) || rank < 0 || rank >= config_.engine.nprocs) {
    return false;
  }
  if (config_.external_ranks) return is_local_address(peer.sin_addr.s_addr);
  if (!config_.rank_here[rank]) return up_.remote_peer_may_be(rank, peer);
  const RankProcess& p = ranks_->process(rank);
  if (!p.running) return false;
  ino_t inode = peer_socket_inode(local, peer);
  return inode != 0 && process_tree_holds_socket(p.pid, inode);
}

void RankService::bad_peer(ConnId conn, const std::string& reason) {
  sockaddr_in peer{};
  std::string who = listener_->endpoints(conn, nullptr, &peer) ? address_text(peer) : "a peer";
  up_.message("rejected connection from " + who + ": " + reason);
}

void RankService::rank_failed(int32_t rank, const std::string& reason) {
  up_.rank_failed(rank, reason, rank >= 0 && rank == closing_rank_);
}

void RankService::job_aborted(int32_t rank, int32_t code) { up_.job_aborted(rank, code); }

void RankService::milestone(Milestone what, int32_t rank) {
  if (what == Milestone::kRankFinalized && rank >= 0 && rank < config_.engine.nprocs) {
    finalized_[rank] = true;
  }
  up_.milestone(what, rank);
}

}  // namespace zr
