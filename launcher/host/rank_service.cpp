#include "rank_service.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include "ipv4_text.hpp"
#include "peer_check.hpp"

namespace zr {

RankService::RankService(EventLoop& loop, RankServiceConfig config, OutputTarget& output,
                         RankServiceUp& up)
    : loop_(loop), config_(std::move(config)), up_(up), stdin_(loop) {
  const int32_t n = config_.server.nprocs;
  ranks_ = std::make_unique<LocalRanks>(loop_, n, [this](int32_t rank, pid_t pid, int status) {
    // Its last words before the news of its end.
    output_->rank_ended(rank);
    up_.rank_exited(rank, pid, status);
  });
  output_ = std::make_unique<OutputPipes>(loop_, n, output, config_.tag_output);
  ConnectionHandler& handler = *this;
  listener_ = std::make_unique<RankListener>(loop_, config_.bind, handler);
  listener_->on_error([this](const std::string& text) { up_.message(text); });
  listener_->on_closed([this] {
    if (serving_) up_.connection_closed();
  });
  RankServerSink& sink = *this;
  server_ = std::make_unique<RankServer>(config_.server, sink);
  // The server's deadlines move with every event it sees.
  server_timer_ = std::make_unique<DeadlineTimer>(
      loop_, [this] { return serving_ ? server_->next_deadline_ms() : -1; },
      [this](int64_t now) {
        if (serving_) server_->on_tick(now);
      });
}

RankService::~RankService() = default;

pid_t RankService::start_rank(int32_t rank, const std::vector<std::string>& argv,
                              std::vector<std::string> env, const char** failed_call,
                              PmiChannel* pmi) {
  int keep_fd = -1;
  if (pmi != nullptr && (keep_fd = pmi->open(rank, &env, failed_call)) < 0) return -1;
  const pid_t pid = spawn_rank(rank, argv, env, failed_call, keep_fd);
  if (pmi != nullptr) {
    const int err = errno;
    pmi->started(rank);
    errno = err;
  }
  return pid;
}

pid_t RankService::spawn_rank(int32_t rank, const std::vector<std::string>& argv,
                              const std::vector<std::string>& env, const char** failed_call,
                              int keep_fd) {
  int child[2];
  if (output_->open(rank, child) != 0) {
    *failed_call = "pipe2";
    return -1;
  }
  int in_fd = -1;
  if (takes_stdin(rank) && (in_fd = stdin_.open(rank)) < 0) {
    output_->spawned(rank);
    *failed_call = "pipe2";
    return -1;
  }
  const char* dir = config_.working_dir.empty() ? nullptr : config_.working_dir.c_str();
  const pid_t pid = ranks_->start(rank, argv, env, child[0], child[1], in_fd, dir, keep_fd);
  const int err = errno;
  output_->spawned(rank);
  if (in_fd >= 0) stdin_.spawned(rank);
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
  if (serving_) server_->on_open(conn, now_ms);
}

void RankService::on_data(ConnId conn, const unsigned char* bytes, size_t n, int64_t now_ms) {
  if (serving_) server_->on_data(conn, bytes, n, now_ms);
}

void RankService::on_close(ConnId conn, int64_t now_ms) {
  if (!serving_) return;
  closing_rank_ = server_->rank_of(conn);
  server_->on_close(conn, now_ms);
  closing_rank_ = -1;
}

bool RankService::peer_may_be(ConnId conn, int32_t rank) {
  sockaddr_in local{}, peer{};
  if (!listener_->endpoints(conn, &local, &peer) || rank < 0 || rank >= config_.server.nprocs) {
    return false;
  }
  if (config_.external_ranks) return is_local_address(peer.sin_addr.s_addr);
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

JobVariables RankService::job_variables(int32_t job_id, int32_t timeout_s) const {
  JobVariables v;
  v.host = config_.bind;
  v.port = port();
  v.nprocs = config_.server.nprocs;
  v.id = job_id;
  v.timeout = timeout_s;
  v.debugger_tables = config_.server.debugger_tables;
  v.aggregation = config_.server.aggregation;
  return v;
}

}  // namespace zr
