// Serving the ranks of one host: the listener they connect to, the
// protocol engine that answers them, the processes behind them and the
// check that a connection comes from the process it claims to be. The
// launcher runs one for its own host; what is job-wide (how the job ends,
// messages, the report) stays with the owner, told through the observer.
#pragma once

#include <netinet/in.h>
#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "event_loop.hpp"
#include "local_ranks.hpp"
#include "protocol_engine.hpp"
#include "rank_listener.hpp"
#include "rank_output.hpp"

namespace zr {

struct RankServiceConfig {
  EngineConfig engine;
  std::string bind;  // the listener's IPv4 address
  // Per rank: its process runs on this host, so its connection must come
  // from that process's tree. Others are judged by the observer.
  std::vector<bool> rank_here;
  // Ranks are simulated by someone else: any peer on this machine may be any.
  bool external_ranks = false;
};

class RankServiceObserver {
 public:
  virtual ~RankServiceObserver() = default;
  // connection_lost: the rank's connection ended, so its process is
  // probably ending too.
  virtual void rank_failed(int32_t rank, const std::string& reason, bool connection_lost) = 0;
  virtual void job_aborted(int32_t rank, int32_t code) = 0;
  virtual void milestone(Milestone what, int32_t rank) = 0;
  virtual void rank_exited(int32_t rank, pid_t pid, int status) = 0;
  // A line for the user, without the program's name or a line end.
  virtual void message(const std::string& text) = 0;
  // May a peer at this address speak for a rank started elsewhere?
  virtual bool remote_peer_may_be(int32_t rank, const sockaddr_in& peer) = 0;
  virtual void connection_closed() {}
};

class RankService final : private EngineSink, private ConnectionHandler {
 public:
  // Throws std::runtime_error when the listener or the reaping cannot be set up.
  RankService(EventLoop& loop, RankServiceConfig config, RankServiceObserver& up);
  ~RankService() override;
  RankService(const RankService&) = delete;
  RankService& operator=(const RankService&) = delete;

  const std::string& address() const { return config_.bind; }
  int port() const { return listener_->port(); }

  // Starts a rank's process with exactly this argv and environment, its
  // output going to the launcher's through pipes; its pid, or -1 with errno
  // and the failed call in *failed_call. keep_fd: see spawn_process.
  pid_t start_rank(int32_t rank, const std::vector<std::string>& argv,
                   const std::vector<std::string>& env, const char** failed_call,
                   int keep_fd = -1);

  // Stops serving: every connection closes, later ones are refused, the
  // ranks' groups get SIGTERM now and SIGKILL after grace_ms.
  void end(int64_t grace_ms);
  // SIGKILL to the ranks' groups now.
  void kill_now() { ranks_->kill_now(); }
  // The last steps: kill and reap whatever the ranks left behind, then
  // write out the rest of their output.
  void sweep() { ranks_->sweep(); }
  void finish_output(int64_t stall_ms) { output_->finish(stall_ms); }
  // A line of the owner's for standard error, in order with the ranks' own.
  void say(const std::string& line) { output_->launcher_error(line); }

  const LocalRanks& ranks() const { return *ranks_; }
  int32_t ranks_connected() const { return engine_->ranks_connected(); }
  int32_t ranks_finalized() const { return engine_->ranks_finalized(); }
  bool all_finalized() const { return engine_->all_finalized(); }
  bool finalized(int32_t rank) const { return finalized_[rank]; }
  int64_t open_connections() const { return listener_->open_connections(); }

 private:
  // EngineSink
  void send(ConnId conn, const SharedBytes& bytes) override { listener_->send(conn, bytes); }
  void send_byte(ConnId conn, unsigned char byte) override { listener_->send_byte(conn, byte); }
  void close(ConnId conn) override { listener_->close(conn); }
  bool peer_may_be(ConnId conn, int32_t rank) override;
  void bad_peer(ConnId conn, const std::string& reason) override;
  void rank_failed(int32_t rank, const std::string& reason) override;
  void job_aborted(int32_t rank, int32_t code) override;
  void milestone(Milestone what, int32_t rank) override;
  // ConnectionHandler
  void on_open(ConnId conn, int64_t now_ms) override;
  void on_data(ConnId conn, const unsigned char* bytes, size_t n, int64_t now_ms) override;
  void on_close(ConnId conn, int64_t now_ms) override;

  void arm_engine_timer();

  EventLoop& loop_;
  RankServiceConfig config_;
  RankServiceObserver& up_;
  std::vector<bool> finalized_;
  std::unique_ptr<RankOutput> output_;
  std::unique_ptr<LocalRanks> ranks_;
  std::unique_ptr<RankListener> listener_;
  std::unique_ptr<ProtocolEngine> engine_;
  bool serving_ = true;
  int32_t closing_rank_ = -1;  // set while the engine hears of a closed connection
  EventLoop::TimerId engine_timer_ = 0;
  int64_t engine_timer_at_ = -1;
};

}  // namespace zr
