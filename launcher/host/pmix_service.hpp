// The PMIx service of this host's ranks, through the PMIx server library:
// one server per host and job, in this process. The library runs its own
// thread; what it calls back with is queued and handed to the observer on
// the event loop, so nothing of the host server runs on the library's
// thread. What concerns the job (the fence across hosts, how the job ends)
// goes up through the observer; the job's merged fence comes back down
// through fence_out; the name service's answers through names_answer and
// the completions of connects and disconnects through collective_out.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "event_loop.hpp"
#include "host_topology.hpp"
#include "name_service.hpp"
#include "pmix_collectives.hpp"
#include "pmix_job_map.hpp"
#include "direct_modex.hpp"
#include "spawn_plan.hpp"

namespace zr {

// The PMIx server's names in the job's name service, apart from PMI-1's:
// their values are packed PMIx values.
constexpr const char* kPmixNameFamily = "pmix";

struct PmixServiceConfig {
  std::string nspace;  // the same on every host of the job
  PmixJobMap map;      // the job's ranks and this host's place in it
  std::string host;    // this host's name, as the job knows it
  std::vector<int32_t> appnum;  // by local rank index; empty: 0 for all
  int32_t universe = 0;  // the job's slots (MPI_UNIVERSE_SIZE); 0: its ranks
  // The host server's, read on the library's start unless the binding
  // read it first; null: the library reads its own.
  std::shared_ptr<HostTopology> topology;
};

class PmixObserver {
 public:
  virtual ~PmixObserver() = default;
  // The rank's PMIx library connected (PMIx_Init).
  virtual void pmix_rank_connected(int32_t rank) = 0;
  virtual void pmix_rank_finalized(int32_t rank) = 0;
  // The rank called abort; message is printable, maybe empty.
  virtual void pmix_job_aborted(int32_t rank, int32_t status, const std::string& message) = 0;
  // The server library reported an error about the rank; `what` names no rank.
  virtual void pmix_rank_failed(int32_t rank, const std::string& what) = 0;
  // Every PMIx rank of the host is in the fence: the host's contribution.
  virtual void pmix_fence_in(std::vector<uint8_t> data) = 0;
  // A rank's publish, lookup or unpublish for the job's name service; the
  // answer comes back through names_answer.
  virtual void pmix_names_request(NameRequest request) = 0;
  // Every local participant of a connect or disconnect has called: the
  // host's part (host unset); the completion comes back through
  // collective_out.
  virtual void pmix_collective_in(PmixCollectiveIn request) = 0;
  // A line for the user, without the program's name.
  virtual void pmix_message(const std::string& text) = 0;
  // A rank asked for a spawn (host unset, parent its id); the answer comes
  // back through spawn_answer.
  virtual void pmix_spawn_request(SpawnRequest request) = 0;
  // A rank asked for what a process on another host put: the data comes
  // back through dmodex_answer.
  virtual void pmix_dmodex_request(DmodexRequest request) = 0;
  // The library gave what another host asked for through dmodex_fetch.
  virtual void pmix_dmodex_data(DmodexData data) = 0;
};

class PmixService {
 public:
  // Whether this build has the PMIx server library.
  static bool available();

  // Starts the server library on a thread, so that it loads while the
  // rest of the host server sets up; open() waits for it.
  PmixService(EventLoop& loop, PmixServiceConfig config, PmixObserver& up);
  // Removes the library's directory; the library itself stays up until
  // the process ends.
  ~PmixService();
  PmixService(const PmixService&) = delete;
  PmixService& operator=(const PmixService&) = delete;

  // Serves the event loop until the library has started, so that a slow
  // start (a loaded host, a sanitized build) does not silence the host's
  // link; before the first rank starts.
  void await_start();
  // Before the rank starts (registered with the job at start): sets in
  // *env what the library's fork set-up gives a client. Empty, or why not
  // (the server could not start: then it is said once, and every rank
  // gets the same).
  std::string open(int32_t rank, std::vector<std::string>* env);
  // The job's fence completed: every host's contribution, in host order.
  void fence_out(const std::vector<uint8_t>& merged);
  // The name service's answer to a request of this host's.
  void names_answer(const NameAnswer& answer);
  // A connect or disconnect of this host's completed across the job.
  void collective_out(const PmixCollectiveOut& out);
  // Another host's request for what a process here put; and the answer to
  // one of this host's.
  void dmodex_fetch(const DmodexFetch& fetch);
  void dmodex_answer(const DmodexAnswer& answer);
  // The job's answer to a spawn a rank of this host asked for.
  void spawn_answer(const SpawnAnswer& answer);
  // A spawn: its namespace registered here, with the local processes among
  // them (host_names: every serving host's name; host: this one). Empty,
  // or why not.
  std::string register_spawn(const SpawnLaunch& launch, const std::vector<std::string>& host_names,
                             int32_t host);
  // As open(), for the process of a spawn with id `id`.
  std::string open_spawned(const SpawnLaunch& launch, int32_t id, std::vector<std::string>* env);

  // The rank's process ended: what the library reported before counts
  // first. Then, when it connected and did not finalize, a note for the
  // message about its end; empty otherwise.
  std::string ended_note(int32_t rank);
  // The job is ending: nothing more is reported, and what a rank still
  // waits for (a lookup, a connect) fails rather than hangs.
  void end();
  // The ranks are gone or going: their files and the server's go now, and
  // their janitors with them, so that no child of the host server outlives
  // the job's last sweep.
  void remove_files();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zr
