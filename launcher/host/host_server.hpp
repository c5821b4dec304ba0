// Serving the ranks of one host: the listener they connect to, the rank
// server that answers them, their processes, output and standard input,
// their PMI-1 sockets, and the check that a connection comes from the
// process it claims to be. It is built from one launch description, the
// one the LAUNCH frame carries: zavare_run fills it for its own host and
// runs the server in-process; an agent decodes it and runs the server for
// its host. What concerns the whole job goes up through HostServerUp, the
// same events either way, and the job's answers come back down.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cpu_topology.hpp"
#include "deadline_timer.hpp"
#include "event_loop.hpp"
#include "host_topology.hpp"
#include "link_frames.hpp"
#include "local_ranks.hpp"
#include "output_pipes.hpp"
#include "output_target.hpp"
#include "pmi_channel.hpp"
#include "pmix_service.hpp"
#include "rank_env.hpp"
#include "rank_listener.hpp"
#include "rank_server.hpp"
#include "spawn_plan.hpp"
#include "stdin_fanout.hpp"

namespace zr {

// How a host's ranks are started and ended, the same wherever they run.
constexpr int64_t kRankGraceMs = 3000;      // SIGTERM to SIGKILL
constexpr int64_t kExitStatusWaitMs = 500;  // a lost connection awaits its exit status
constexpr int kSpawnBatch = 32;             // ranks started between event passes
// At most this long between event passes while ranks start: where a fork
// is slow (a large image, a sanitized build, a loaded host) a batch could
// otherwise outlast the link's silence limit.
constexpr int64_t kSpawnTurnMs = 100;

// What the job hears from a host server. `host` is the server's index
// among the job's serving hosts, for the job-wide merges.
class HostServerUp {
 public:
  virtual ~HostServerUp() = default;
  virtual void ranks_started(const std::vector<RankPid>& ranks) = 0;
  virtual void rank_connected(int32_t rank) = 0;
  // Every rank of the host said hello; the table comes back through deliver_reply.
  virtual void hellos_in(int host, std::vector<RankHello> hellos) = 0;
  // Every rank of the host entered the barrier; release_barrier lets them go.
  virtual void barrier_in(int host) = 0;
  virtual void rank_finalized(int32_t rank) = 0;
  // The rank's own words, printable, maybe empty.
  virtual void job_aborted(int32_t rank, int32_t code, const std::string& words) = 0;
  // The job must end because of this rank; reason names no rank.
  virtual void rank_failed(int32_t rank, const std::string& reason) = 0;
  // After the rank's last output was handed on. note: what it last did,
  // for the message should it have ended unfinalized.
  virtual void rank_exited(int32_t rank, int32_t pid, int status, const std::string& note) = 0;
  // Every PMI-1 rank of the host is in the fence: the host's puts.
  virtual void pmi_fence_in(int host, Pmi1Puts puts) = 0;
  // Every PMIx rank of the host is in the fence: the host's contribution.
  virtual void pmix_fence_in(int host, std::vector<uint8_t> data) = 0;
  // A rank asked the job's name service (request.host is `host`); the
  // answer comes back through HostServer::names_answer.
  virtual void names_request(int host, NameRequest request) = 0;
  // The host's part in a PMIx connect or disconnect (request.host is
  // `host`); the completion comes back through HostServer::pmix_collective_out.
  virtual void pmix_collective_in(int host, PmixCollectiveIn request) = 0;
  // A rank asked for a spawn (request.host is `host`); the answer comes
  // back through HostServer::spawn_answer.
  virtual void spawn_request(int host, SpawnRequest request) = 0;
  // The host registered a spawn and found its programs, or could not.
  virtual void spawn_started(int host, SpawnStarted started) = 0;
  // A rank asked for what a process on another host put; the data comes
  // back through HostServer::dmodex_answer.
  virtual void dmodex_request(int host, DmodexRequest request) = 0;
  // What this host's library gave for another host's dmodex_fetch.
  virtual void dmodex_data(int host, DmodexData data) = 0;
  // Standard input waiting for the host's ranks passed the mark (or fell under it).
  virtual void stdin_hold(int host, bool hold) = 0;
  // A line for the user, without the program's name or a line end.
  virtual void message(const std::string& text) = 0;
  // Simulated ranks only: every one finalized and every connection closed.
  virtual void ranks_done() {}
  // The CPUs of ranks about to start (--report-bindings, --report).
  virtual void ranks_bound(const std::vector<RankCpus>& /*ranks*/) {}
};

struct HostServerConfig {
  Launch launch;          // the job's settings and this host's ranks
  int host = 0;           // index among the serving hosts
  std::string bind;       // the listener's IPv4 address
  std::string host_name;  // for output tagged with the host
  std::vector<std::string> base_env;  // every rank's, without the job's variables
  // Ranks are simulated by someone else: none is started, and any peer on
  // this machine may be any rank.
  bool external_ranks = false;
};

class HostServer final : private RankServerSink, private ConnectionHandler,
                         private PmiChannelObserver, private PmixObserver {
 public:
  // Throws std::runtime_error when the listener or the reaping cannot be set up.
  HostServer(EventLoop& loop, HostServerConfig config, OutputTarget& output, HostServerUp& up);
  ~HostServer() override;
  HostServer(const HostServer&) = delete;
  HostServer& operator=(const HostServer&) = delete;

  // Raises this process's descriptor limit for a host server of this
  // configuration beside `agents` agent links. Empty, or why it is too low,
  // naming `named` ranks.
  static std::string raise_descriptor_limit(const HostServerConfig& config, int64_t agents,
                                            int64_t named);

  int port() const { return listener_->port(); }

  // Starts the host's ranks in order, serving those already started
  // between batches; stops at the first that cannot start (reported as
  // its failure) or once end() was called. Simulated ranks are not
  // started: where to connect is printed on standard output instead.
  void start_ranks();
  // A process that is not a rank, reaped with them (see LocalRanks::start_other).
  pid_t start_other(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    int in_fd, int out_fd, int err_fd, LocalRanks::ExitFn on_exit) {
    return ranks_->start_other(argv, env, in_fd, out_fd, err_fd, std::move(on_exit));
  }

  // From the job: the table, the barrier's end, the merged PMI-1 fence.
  void deliver_reply(const SharedBytes& reply) { server_->deliver_reply(reply, monotonic_ms()); }
  void release_barrier() { server_->release_barrier(); }
  // False when the host serves no PMI-1.
  bool pmi_fence_out(const Pmi1Puts& merged);
  // The merged PMIx fence; false when the host serves no PMIx.
  bool pmix_fence_out(const std::vector<uint8_t>& merged);
  // The name service's answer to one of this host's ranks; false when no
  // service of this host asks in the answer's family.
  bool names_answer(const NameAnswer& answer);
  // A PMIx connect or disconnect completed; false when the host serves no PMIx.
  bool pmix_collective_out(const PmixCollectiveOut& out);
  // Spawn (host_server_spawn.cpp): the namespace registered and this
  // host's programs found, told up as spawn_started; then on SpawnGo its
  // processes started; the answer to a request of this host's. False
  // when the host serves no PMIx.
  bool spawn_launch(const SpawnLaunch& launch);
  bool spawn_go(const SpawnGo& go);
  bool spawn_answer(const SpawnAnswer& answer);
  // Direct modex across hosts: another host's request for what a process
  // here put, and the answer to one of this host's. False when the host
  // serves no PMIx.
  bool dmodex_fetch(const DmodexFetch& fetch) {
    if (pmix_ == nullptr) return false;
    pmix_->dmodex_fetch(fetch);
    return true;
  }
  bool dmodex_answer(const DmodexAnswer& answer) {
    if (pmix_ == nullptr) return false;
    pmix_->dmodex_answer(answer);
    return true;
  }

  // Standard input for the ranks that read it: held while they are being
  // started, and reported through stdin_hold. Empty bytes: its end.
  void stdin_bytes(std::vector<uint8_t>&& bytes);

  // A signal zavare_run passes on: to every rank's group. SIGTSTP stops
  // them (as SIGSTOP: a rank's own group, apart from any terminal, would
  // ignore it) and their silence is not counted until SIGCONT resumes them.
  void pass_signal(int sig);

  // SIGTERM: stop serving, every connection closes and later ones are
  // refused, the ranks' groups get SIGTERM now and SIGKILL after the grace
  // period. SIGKILL: that now.
  void end(int sig);
  bool ending() const { return ending_; }
  // The last steps: kill and reap whatever the ranks left behind, then
  // hand on the rest of their output.
  // The files go once nothing of the job can add to them, and before the
  // last wait, which their janitor would otherwise lengthen.
  void sweep() {
    ranks_->kill_groups();
    if (pmix_ != nullptr) pmix_->remove_files();
    ranks_->reap_orphans();
  }
  void finish_output() { output_->finish(); }
  int32_t running() const { return ranks_->running(); }

 private:
  // RankServerSink
  void send(ConnId conn, const SharedBytes& bytes) override { listener_->send(conn, bytes); }
  void send_byte(ConnId conn, unsigned char byte) override { listener_->send_byte(conn, byte); }
  void close(ConnId conn) override { listener_->close(conn); }
  bool peer_may_be(ConnId conn, int32_t rank) override;
  void bad_peer(ConnId conn, const std::string& reason) override;
  void rank_failed(int32_t rank, const std::string& reason) override;
  void job_aborted(int32_t rank, int32_t code) override { up_.job_aborted(rank, code, ""); }
  void rank_connected(int32_t rank) override { up_.rank_connected(rank); }
  void hellos_in(std::vector<RankHello> hellos) override {
    up_.hellos_in(config_.host, std::move(hellos));
  }
  void barrier_in() override { up_.barrier_in(config_.host); }
  void rank_finalized(int32_t rank) override { up_.rank_finalized(rank); }
  // ConnectionHandler
  void on_open(ConnId conn, int64_t now_ms) override;
  void on_data(ConnId conn, const unsigned char* bytes, size_t n, int64_t now_ms) override;
  void on_close(ConnId conn, int64_t now_ms) override;
  // PmiChannelObserver
  void pmi_fence_in(Pmi1Puts puts) override { up_.pmi_fence_in(config_.host, std::move(puts)); }
  void pmi_rank_finalized(int32_t rank) override { up_.rank_finalized(rank); }
  void pmi_names_request(NameRequest request) override {
    request.host = config_.host;
    up_.names_request(config_.host, std::move(request));
  }
  // MPI programs never say hello to the client protocol: their PMI-1 init
  // is their connection, for the progress line, the report and the rules.
  void pmi_rank_initialized(int32_t rank) override { up_.rank_connected(rank); }
  void pmi_rank_failed(int32_t rank, const std::string& what) override {
    up_.rank_failed(rank, what);
  }
  void pmi_job_aborted(int32_t rank, int32_t code, const std::string& words) override {
    up_.job_aborted(rank, code, words);
  }

  // PmixObserver
  void pmix_rank_connected(int32_t rank) override { up_.rank_connected(rank); }
  void pmix_rank_finalized(int32_t rank) override { up_.rank_finalized(rank); }
  void pmix_job_aborted(int32_t rank, int32_t status, const std::string& message) override {
    up_.job_aborted(rank, status, message);
  }
  void pmix_rank_failed(int32_t rank, const std::string& what) override;
  void pmix_fence_in(std::vector<uint8_t> data) override {
    up_.pmix_fence_in(config_.host, std::move(data));
  }
  void pmix_names_request(NameRequest request) override {
    request.host = config_.host;
    up_.names_request(config_.host, std::move(request));
  }
  void pmix_collective_in(PmixCollectiveIn request) override {
    request.host = config_.host;
    up_.pmix_collective_in(config_.host, std::move(request));
  }
  void pmix_message(const std::string& text) override { up_.message(text); }
  void pmix_spawn_request(SpawnRequest request) override {
    request.host = config_.host;
    up_.spawn_request(config_.host, std::move(request));
  }
  void pmix_dmodex_request(DmodexRequest request) override {
    up_.dmodex_request(config_.host, std::move(request));
  }
  void pmix_dmodex_data(DmodexData data) override { up_.dmodex_data(config_.host, std::move(data)); }
  // A spawned process's start; its pid, or -1 with *failed_call.
  pid_t start_spawned(const SpawnLaunch& launch, int32_t id, const char** failed_call);
  // "1.0" for rank 0 of spawn 1, in output tags; empty for the job's ranks.
  std::string spawned_tag(int32_t id) const;

  // What every rank is told of the job, once the listener is up.
  JobVariables job_variables() const;
  pid_t start_rank(const LaunchRank& r, const cpu_set_t* affinity, const char** failed_call);
  // Computes the host's bindings (affinity_), reports them; false when
  // they cannot be made (reported as the first rank's failure).
  bool bind_ranks_here();
  // A rank file's slots, in `unit`s, as each of `entries` (indices into
  // the launch's ranks) names them; "" or why not, with the rank that
  // failed in *failed.
  std::string rank_file_bindings(const std::vector<size_t>& entries, BindTo unit, HostCpus* cpus,
                                 std::vector<CpuList>* lists, int32_t* failed);
  void rank_exited(int32_t rank, pid_t pid, int status);
  // The rank's connection to the job was lost: its exit status, should it
  // come soon, says more than `reason`.
  void fail_unless_exited(int32_t rank, const std::string& reason);
  void connection_closed();
  void feed_stdin(std::vector<uint8_t>&& bytes);
  void tell_stdin_hold();
  bool takes_stdin(int32_t rank) const {
    return stdin_all_ || rank == config_.launch.stdin_target;
  }

  EventLoop& loop_;
  HostServerConfig config_;
  HostServerUp& up_;
  Variables passed_;  // the launch's NAME=VALUE pairs
  std::vector<SpawnLaunch> spawns_;  // spawn k at k - 1, as every host was told
  // This host among the job's serving hosts, as the placement names it (an
  // agent's config does not say): where spawns place processes.
  int32_t self_ = 0;
  JobVariables job_;  // the same for every rank
  bool stdin_all_ = false;
  std::unique_ptr<OutputPipes> output_;
  std::set<std::string> pattern_files_;  // emptied by a rank of this host already
  StdinFanout stdin_;
  std::unique_ptr<LocalRanks> ranks_;
  std::unique_ptr<RankListener> listener_;
  std::unique_ptr<RankServer> server_;
  std::unique_ptr<PmiChannel> pmi_;
  // Read once, by the binding or the PMIx server, whichever comes first.
  std::shared_ptr<HostTopology> topology_;
  std::unique_ptr<PmixService> pmix_;
  std::unique_ptr<DeadlineTimer> server_timer_;
  bool ending_ = false;
  bool spawning_ = false;
  bool ranks_stopped_ = false;  // by a SIGTSTP passed on, until SIGCONT
  int64_t planned_tick_ms_ = -1;  // the rank server's deadline last asked for
  int32_t closing_rank_ = -1;  // set while the server hears of a closed connection
  // Ranks whose connection was lost, awaiting their exit status.
  std::vector<std::pair<int32_t, std::string>> lost_ranks_;
  std::vector<std::vector<uint8_t>> held_stdin_;
  size_t held_bytes_ = 0;
  bool stdin_ended_ = false;
  bool stdin_held_ = false;  // as last reported
  std::vector<cpu_set_t> affinity_;  // per entry of the launch's ranks, when bound
};

}  // namespace zr
