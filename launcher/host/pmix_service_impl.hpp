// The PMIx service's insides, shared by the files that make it up and
// included by no other: the server's life and its clients' own calls
// (pmix_service.cpp), the namespace it registers (pmix_namespace.cpp), the
// name service bridge (pmix_name_bridge.cpp) and the collective requests
// of connect and disconnect (pmix_collective_requests.cpp). What the
// library calls back with runs on its thread and reaches the service only
// through push(); the rest runs on the event loop.
#pragma once

#include <pmix.h>
#include <pmix_server.h>
#include <stdint.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "job_private_dir.hpp"
#include "pmix_service.hpp"
#include "registered_cleanup.hpp"

namespace zr {

// The library holds one server per process, and calls back through plain
// functions: they find the service here.
extern std::mutex g_pmix_active_mutex;
extern PmixService::Impl* g_pmix_active;

inline std::string status_text(pmix_status_t s) { return PMIx_Error_string(s); }

struct PmixService::Impl {
  // What the library's thread hands to the event loop.
  struct Event {
    enum Kind {
      kConnected, kFinalized, kAborted, kFailed, kFence, kMessage, kName, kCollective
    } kind = kMessage;
    int32_t rank = -1;
    int32_t status = 0;
    std::string text;
    std::vector<uint8_t> data;
    pmix_modex_cbfunc_t fence_cb = nullptr;
    void* fence_cbdata = nullptr;
    // kName, kCollective: what the library awaits the answer by.
    NameRequest name;
    PmixCollectiveIn collective;
    pmix_op_cbfunc_t op_cb = nullptr;
    pmix_lookup_cbfunc_t lookup_cb = nullptr;
    void* cbdata = nullptr;
  };

  // A request of the library's that the job answers, by its id.
  struct Awaited {
    pmix_op_cbfunc_t op_cb = nullptr;
    pmix_lookup_cbfunc_t lookup_cb = nullptr;
    void* cbdata = nullptr;
  };

  Impl(EventLoop& l, PmixServiceConfig c, PmixObserver& o)
      : loop(l), config(std::move(c)), up(o) {}

  EventLoop& loop;
  PmixServiceConfig config;
  PmixObserver& up;
  int wake_fd = -1;
  std::thread starter;
  // The server's rendezvous and stores, and the ranks' shared-memory
  // files: private to this host server, so that two host servers of one
  // job on one machine (two names for it) never meet in them, and removed
  // however the job ends.
  std::unique_ptr<JobPrivateDir> own_dir;
  std::unique_ptr<JobPrivateDir> own_shm_dir;
  std::string dir;
  std::string shm_dir;
  // What the job's ranks registered for removal (pmix_job_control.cpp).
  RegisteredCleanup cleanup;
  bool deregistered = false;  // the namespace, at the job's end here

  std::mutex mutex;
  std::condition_variable cv;
  bool started = false;      // under mutex: the starter finished
  std::string start_error;   // under mutex
  std::deque<Event> events;  // under mutex
  bool initialized = false;  // the library is up (main thread after join)
  bool joined = false;
  bool said_down = false;
  bool ended = false;

  std::unordered_map<int32_t, int> state;  // 1 connected, 2 finalized
  pmix_modex_cbfunc_t fence_cb = nullptr;
  void* fence_cbdata = nullptr;
  uint32_t next_id = 1;
  std::map<uint32_t, Awaited> names_awaited;
  std::map<uint32_t, Awaited> collectives_awaited;

  // ---- The library's thread --------------------------------------------

  void push(Event e) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back(std::move(e));
    }
    const uint64_t one = 1;
    // A full counter already wakes the loop.
    (void)!::write(wake_fd, &one, sizeof one);
  }

  int32_t local_rank_of(const pmix_proc_t* p) const {
    if (p == nullptr || !PMIX_CHECK_NSPACE(p->nspace, config.nspace.c_str())) return -1;
    if (p->rank >= static_cast<pmix_rank_t>(config.map.nprocs)) return -1;
    return static_cast<int32_t>(p->rank);
  }

  // Runs on the starter thread: loads and starts the library, registers
  // the job. A thread of its own, because loading costs tens of
  // milliseconds that the host server's own set-up can overlap.
  void start();
  std::string register_job();

  // ---- The event loop --------------------------------------------------

  bool wait_started() {
    if (joined) return initialized;
    std::string error;
    {
      std::unique_lock<std::mutex> lock(mutex);
      cv.wait(lock, [this] { return started; });
      error = start_error;
    }
    starter.join();
    joined = true;
    initialized = error.empty();
    if (!initialized) start_error_text = error;
    return initialized;
  }
  std::string start_error_text;

  void drain() {
    std::deque<Event> ready;
    {
      std::lock_guard<std::mutex> lock(mutex);
      ready.swap(events);
    }
    uint64_t count;
    (void)!::read(wake_fd, &count, sizeof count);
    for (Event& e : ready) deliver(e);
  }

  // Answers what the library still waits for with `status`: at the job's
  // end nothing else will.
  void fail_awaited(pmix_status_t status) {
    std::map<uint32_t, Awaited> names, collectives;
    names.swap(names_awaited);
    collectives.swap(collectives_awaited);
    for (auto& [id, a] : names) answer(a, status);
    for (auto& [id, a] : collectives) answer(a, status);
  }

  static void answer(const Awaited& a, pmix_status_t status) {
    if (a.lookup_cb != nullptr) a.lookup_cb(status, nullptr, 0, a.cbdata);
    if (a.op_cb != nullptr) a.op_cb(status, a.cbdata);
  }

  void deliver(Event& e) {
    if (ended) {
      answer(Awaited{e.op_cb, e.lookup_cb, e.cbdata}, PMIX_ERR_TIMEOUT);
      return;
    }
    switch (e.kind) {
      case Event::kConnected:
        state[e.rank] = 1;
        up.pmix_rank_connected(e.rank);
        break;
      case Event::kFinalized:
        state[e.rank] = 2;
        up.pmix_rank_finalized(e.rank);
        break;
      case Event::kAborted:
        up.pmix_job_aborted(e.rank, e.status, e.text);
        break;
      case Event::kFailed:
        if (state.count(e.rank) != 0 && state[e.rank] == 2) break;
        up.pmix_rank_failed(e.rank, e.text);
        break;
      case Event::kFence:
        fence_cb = e.fence_cb;
        fence_cbdata = e.fence_cbdata;
        up.pmix_fence_in(std::move(e.data));
        break;
      case Event::kMessage:
        up.pmix_message(e.text);
        break;
      case Event::kName: {
        const uint32_t id = next_id++;
        names_awaited[id] = Awaited{e.op_cb, e.lookup_cb, e.cbdata};
        e.name.id = id;
        up.pmix_names_request(std::move(e.name));
        break;
      }
      case Event::kCollective: {
        const uint32_t id = next_id++;
        collectives_awaited[id] = Awaited{e.op_cb, nullptr, e.cbdata};
        e.collective.id = id;
        up.pmix_collective_in(std::move(e.collective));
        break;
      }
    }
  }
};

// The service as a callback sees it: held for the callback's whole use,
// so that the service cannot go while a callback still reports to it.
struct ActiveService {
  std::lock_guard<std::mutex> lock{g_pmix_active_mutex};
  PmixService::Impl* const s = g_pmix_active;
};

// The module's functions for names and for connect and disconnect.
void serve_names(pmix_server_module_t* module);
void serve_collectives(pmix_server_module_t* module);
// The module's job control: registrations of paths to remove.
void serve_job_control(pmix_server_module_t* module);
// Removes what the job's ranks registered for removal: what the library
// kept and what the module did. On the event loop, once the ranks are gone.
void remove_registered_paths(PmixService::Impl& s);

// What the library reports about a client, such as a connection lost
// before its finalize: registered with the namespace.
void on_library_event(size_t, pmix_status_t status, const pmix_proc_t* source, pmix_info_t[],
                      size_t, pmix_info_t*, size_t, pmix_event_notification_cbfunc_fn_t cbfunc,
                      void* cbdata);

}  // namespace zr
