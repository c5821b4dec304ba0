// Serving the ranks of one host: the listener they connect to, the rank
// server that answers them, the processes behind them, their output and
// standard input, and the check that a connection comes from the process
// it claims to be. The launcher runs one for its own host and every agent
// one for its host: what concerns the whole job (the table, the barrier,
// how the job ends) goes up through RankServiceUp and comes back down
// through deliver_reply and release_barrier.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "deadline_timer.hpp"
#include "event_loop.hpp"
#include "local_ranks.hpp"
#include "output_target.hpp"
#include "rank_env.hpp"
#include "rank_listener.hpp"
#include "output_pipes.hpp"
#include "pmi_channel.hpp"
#include "rank_server.hpp"
#include "stdin_fanout.hpp"

namespace zr {

// How a host's ranks are started and ended, the same wherever they run.
constexpr int64_t kRankGraceMs = 3000;      // SIGTERM to SIGKILL
constexpr int64_t kExitStatusWaitMs = 500;  // a lost connection awaits its exit status
constexpr int kSpawnBatch = 32;             // ranks started between event passes

struct RankServiceConfig {
  RankServerConfig server;
  std::string bind;  // the listener's IPv4 address
  // Ranks are simulated by someone else: any peer on this machine may be any.
  bool external_ranks = false;
  bool tag_output = false;  // every output line starts with its rank
  // Which local ranks read standard input: one rank, or all of them.
  int32_t stdin_rank = -1;
  bool stdin_all = false;
  std::string working_dir;  // where ranks start; empty: here
};

class RankServiceUp {
 public:
  virtual ~RankServiceUp() = default;
  virtual void rank_connected(int32_t rank) = 0;
  // Every local rank said hello; the table comes back through deliver_reply.
  virtual void hellos_in(std::vector<RankHello> hellos) = 0;
  // Every local rank entered the barrier; release_barrier lets them go.
  virtual void barrier_in() = 0;
  virtual void rank_finalized(int32_t rank) = 0;
  // connection_lost: the rank's connection ended, so its process is
  // probably ending too.
  virtual void rank_failed(int32_t rank, const std::string& reason, bool connection_lost) = 0;
  virtual void job_aborted(int32_t rank, int32_t code) = 0;
  // After the rank's last output was handed on.
  virtual void rank_exited(int32_t rank, pid_t pid, int status) = 0;
  // A line for the user, without the program's name or a line end.
  virtual void message(const std::string& text) = 0;
  virtual void connection_closed() {}
};

class RankService final : private RankServerSink, private ConnectionHandler {
 public:
  // Throws std::runtime_error when the listener or the reaping cannot be set up.
  RankService(EventLoop& loop, RankServiceConfig config, OutputTarget& output, RankServiceUp& up);
  ~RankService() override;
  RankService(const RankService&) = delete;
  RankService& operator=(const RankService&) = delete;

  int port() const { return listener_->port(); }
  // What every rank is told of the job: this service's listener and
  // switches, with the job's id and time limit.
  JobVariables job_variables(int32_t job_id, int32_t timeout_s) const;

  // Starts a rank's process with exactly this argv and environment, its
  // output going to the target through pipes and, with a PMI channel, its
  // PMI-1 socket kept across exec (see spawn_process); its pid, or -1 with
  // errno and the failed call in *failed_call.
  pid_t start_rank(int32_t rank, const std::vector<std::string>& argv, std::vector<std::string> env,
                   const char** failed_call, PmiChannel* pmi = nullptr);
  // A process that is not a rank, reaped with them (see LocalRanks::start_other).
  pid_t start_other(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    int in_fd, int out_fd, int err_fd, LocalRanks::ExitFn on_exit) {
    return ranks_->start_other(argv, env, in_fd, out_fd, err_fd, std::move(on_exit));
  }

  // From above: the job's table for every local rank, and the barrier's end.
  void deliver_reply(const SharedBytes& reply) { server_->deliver_reply(reply, monotonic_ms()); }
  void release_barrier() { server_->release_barrier(); }

  // Standard input for the ranks that read it.
  void feed_stdin(const char* bytes, size_t n) { stdin_.write(bytes, n); }
  void end_stdin() { stdin_.end(); }
  bool stdin_full() const { return stdin_.full(); }
  void on_stdin_room(std::function<void()> fn) { stdin_.on_room(std::move(fn)); }

  // Stops serving: every connection closes, later ones are refused, the
  // ranks' groups get SIGTERM now and SIGKILL after grace_ms.
  void end(int64_t grace_ms);
  // SIGKILL to the ranks' groups now.
  void kill_now() { ranks_->kill_now(); }
  // The last steps: kill and reap whatever the ranks left behind, then
  // hand on the rest of their output.
  void sweep() { ranks_->sweep(); }
  void finish_output() { output_->finish(); }

  const LocalRanks& ranks() const { return *ranks_; }
  bool all_finalized() const { return server_->all_finalized(); }
  int64_t open_connections() const { return listener_->open_connections(); }

 private:
  // RankServerSink
  void send(ConnId conn, const SharedBytes& bytes) override { listener_->send(conn, bytes); }
  void send_byte(ConnId conn, unsigned char byte) override { listener_->send_byte(conn, byte); }
  void close(ConnId conn) override { listener_->close(conn); }
  bool peer_may_be(ConnId conn, int32_t rank) override;
  void bad_peer(ConnId conn, const std::string& reason) override;
  void rank_failed(int32_t rank, const std::string& reason) override;
  void job_aborted(int32_t rank, int32_t code) override { up_.job_aborted(rank, code); }
  void rank_connected(int32_t rank) override { up_.rank_connected(rank); }
  void hellos_in(std::vector<RankHello> hellos) override { up_.hellos_in(std::move(hellos)); }
  void barrier_in() override { up_.barrier_in(); }
  void rank_finalized(int32_t rank) override { up_.rank_finalized(rank); }
  // ConnectionHandler
  void on_open(ConnId conn, int64_t now_ms) override;
  void on_data(ConnId conn, const unsigned char* bytes, size_t n, int64_t now_ms) override;
  void on_close(ConnId conn, int64_t now_ms) override;

  pid_t spawn_rank(int32_t rank, const std::vector<std::string>& argv,
                   const std::vector<std::string>& env, const char** failed_call, int keep_fd);
  bool takes_stdin(int32_t rank) const {
    return config_.stdin_all || rank == config_.stdin_rank;
  }

  EventLoop& loop_;
  RankServiceConfig config_;
  RankServiceUp& up_;
  std::unique_ptr<OutputPipes> output_;
  StdinFanout stdin_;
  std::unique_ptr<LocalRanks> ranks_;
  std::unique_ptr<RankListener> listener_;
  std::unique_ptr<RankServer> server_;
  bool serving_ = true;
  int32_t closing_rank_ = -1;  // set while the server hears of a closed connection
  std::unique_ptr<DeadlineTimer> server_timer_;
};

}  // namespace zr
