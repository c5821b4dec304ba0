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
#include <stdlib.h>
#include <string.h>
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
#include "direct_modex.hpp"
#include "spawn_plan.hpp"
#include "registered_cleanup.hpp"

namespace zr {

// The library holds one server per process, and calls back through plain
// functions: they find the service here.
extern std::mutex g_pmix_active_mutex;
extern PmixService::Impl* g_pmix_active;

inline std::string status_text(pmix_status_t s) { return PMIx_Error_string(s); }

// Hands `data` to a library callback that reads it until it calls the
// release: a copy of its own, freed then.
inline void hand_modex(pmix_modex_cbfunc_t cb, void* cbdata, const std::vector<uint8_t>& data) {
  char* copy = static_cast<char*>(malloc(data.empty() ? 1 : data.size()));
  if (copy == nullptr) {
    cb(PMIX_ERR_NOMEM, nullptr, 0, cbdata, nullptr, nullptr);
    return;
  }
  if (!data.empty()) memcpy(copy, data.data(), data.size());
  cb(PMIX_SUCCESS, copy, data.size(), cbdata, [](void* p) { free(p); }, copy);
}

struct PmixService::Impl {
  // What the library's thread hands to the event loop.
  struct Event {
    enum Kind {
      kConnected, kFinalized, kAborted, kFailed, kFence, kMessage, kName, kCollective, kSpawn,
      kDmodex,      // a rank asks for a process on another host (rank: its id)
      kDmodexData,  // what the library gave for another host's request (status, data)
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
    SpawnRequest spawn;
    DmodexFetch fetch;  // kDmodexData: whose request it answers
    pmix_op_cbfunc_t op_cb = nullptr;
    pmix_lookup_cbfunc_t lookup_cb = nullptr;
    pmix_modex_cbfunc_t modex_cb = nullptr;  // a fence that is a collective
    pmix_spawn_cbfunc_t spawn_cb = nullptr;
    void* cbdata = nullptr;
  };

  // A request of the library's that the job answers, by its id.
  struct Awaited {
    pmix_op_cbfunc_t op_cb = nullptr;
    pmix_lookup_cbfunc_t lookup_cb = nullptr;
    void* cbdata = nullptr;
    pmix_modex_cbfunc_t modex_cb = nullptr;
    pmix_spawn_cbfunc_t spawn_cb = nullptr;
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
  std::map<uint32_t, Awaited> spawns_awaited;
  std::map<uint32_t, Awaited> dmodex_awaited;

  // The spawns' namespaces this server registered: the id of each one's
  // rank 0 and its size. Read on the library's thread, under its mutex.
  struct SpawnedNamespace {
    int32_t first = 0;
    int32_t size = 0;
  };
  mutable std::mutex namespaces_mutex;
  std::map<std::string, SpawnedNamespace> spawned;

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

  // The job's id of a process: its rank in the first job, and the ids
  // after them for a spawn's; -1 for one this server does not know.
  int32_t local_rank_of(const pmix_proc_t* p) const {
    if (p == nullptr) return -1;
    if (PMIX_CHECK_NSPACE(p->nspace, config.nspace.c_str())) {
      if (p->rank >= static_cast<pmix_rank_t>(config.map.nprocs)) return -1;
      return static_cast<int32_t>(p->rank);
    }
    std::lock_guard<std::mutex> lock(namespaces_mutex);
    auto it = spawned.find(std::string(p->nspace, strnlen(p->nspace, PMIX_MAX_NSLEN)));
    if (it == spawned.end() || p->rank >= static_cast<pmix_rank_t>(it->second.size)) return -1;
    return it->second.first + static_cast<int32_t>(p->rank);
  }
  // Every id of a namespace (the first job's, or a spawn's); false when unknown.
  bool ids_of(const char* nspace, int32_t* first, int32_t* size) const {
    if (PMIX_CHECK_NSPACE(nspace, config.nspace.c_str())) {
      *first = 0;
      *size = config.map.nprocs;
      return true;
    }
    std::lock_guard<std::mutex> lock(namespaces_mutex);
    auto it = spawned.find(std::string(nspace, strnlen(nspace, PMIX_MAX_NSLEN)));
    if (it == spawned.end()) return false;
    *first = it->second.first;
    *size = it->second.size;
    return true;
  }

  // Runs on the starter thread: loads and starts the library, registers
  // the job. A thread of its own, because loading costs tens of
  // milliseconds that the host server's own set-up can overlap.
  void start();
  std::string register_job();
  // What a process of `nspace` needs in its environment to be this
  // server's client; empty, or why not.
  std::string open_process(const std::string& nspace, int32_t rank, std::vector<std::string>* env);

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
    std::map<uint32_t, Awaited> names, collectives, spawns, dmodex;
    names.swap(names_awaited);
    collectives.swap(collectives_awaited);
    spawns.swap(spawns_awaited);
    dmodex.swap(dmodex_awaited);
    for (auto& [id, a] : dmodex) answer(a, status);
    for (auto& [id, a] : names) answer(a, status);
    for (auto& [id, a] : collectives) answer(a, status);
    for (auto& [id, a] : spawns) answer(a, status);
  }

  static void answer(const Awaited& a, pmix_status_t status) {
    if (a.lookup_cb != nullptr) a.lookup_cb(status, nullptr, 0, a.cbdata);
    if (a.op_cb != nullptr) a.op_cb(status, a.cbdata);
    if (a.modex_cb != nullptr) a.modex_cb(status, nullptr, 0, a.cbdata, nullptr, nullptr);
    if (a.spawn_cb != nullptr) {
      pmix_nspace_t none;
      memset(none, 0, sizeof none);
      a.spawn_cb(status, none, a.cbdata);
    }
  }

  void deliver(Event& e) {
    if (ended) {
      answer(Awaited{e.op_cb, e.lookup_cb, e.cbdata, e.modex_cb, e.spawn_cb}, PMIX_ERR_TIMEOUT);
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
        collectives_awaited[id] = Awaited{e.op_cb, nullptr, e.cbdata, e.modex_cb, nullptr};
        e.collective.id = id;
        up.pmix_collective_in(std::move(e.collective));
        break;
      }
      case Event::kDmodex: {
        const uint32_t id = next_id++;
        dmodex_awaited[id] = Awaited{nullptr, nullptr, e.cbdata, e.modex_cb, nullptr};
        up.pmix_dmodex_request(DmodexRequest{id, e.rank});
        break;
      }
      case Event::kDmodexData: {
        DmodexData d;
        d.host = e.fetch.host;
        d.id = e.fetch.id;
        d.ok = e.status == PMIX_SUCCESS;
        d.data = std::move(e.data);
        up.pmix_dmodex_data(std::move(d));
        break;
      }
      case Event::kSpawn: {
        const uint32_t id = next_id++;
        spawns_awaited[id] = Awaited{nullptr, nullptr, e.cbdata, nullptr, e.spawn_cb};
        e.spawn.id = id;
        up.pmix_spawn_request(std::move(e.spawn));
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

// The module's functions for names, for connect and disconnect (and the
// fences that are not the first job's whole), and for spawn.
void serve_names(pmix_server_module_t* module);
void serve_collectives(pmix_server_module_t* module);
void serve_spawn(pmix_server_module_t* module);
void serve_direct_modex(pmix_server_module_t* module);
// A fence over part of the first job, or over a spawn's processes: done as
// a collective with data.
pmix_status_t fence_as_collective(const pmix_proc_t procs[], size_t nprocs, char* data,
                                  size_t ndata, pmix_modex_cbfunc_t cbfunc, void* cbdata);

// Registers a namespace with the library and its local processes as
// clients: the first job's, or a spawn's. Blocks until the library is done.
struct NamespaceRegistration {
  std::string nspace;
  PmixJobMap map;
  std::string host;
  std::string dir;
  std::vector<int32_t> appnum;  // by local process index
  int32_t universe = 0;
  int32_t apps = 1;
  bool spawned = false;
  std::string parent_nspace;  // with spawned
  int32_t parent_rank = 0;
};
std::string register_namespace(const NamespaceRegistration& r);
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
