#include "pmix_service.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <pmix.h>
#include <pmix_server.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "pmix_published_value.hpp"
#include "pmix_topology.hpp"
#include "job_private_dir.hpp"
#include "rank_env.hpp"

namespace zr {

namespace {

// The library holds one server per process, and calls back through plain
// functions: they find the service here.
std::mutex g_active_mutex;
PmixService::Impl* g_active = nullptr;

std::string status_text(pmix_status_t s) { return PMIx_Error_string(s); }

// Tells Open MPI 4 that a resource manager started it (see open()).
constexpr const char* kDirectLaunchVariable = "JSM_JSRUN_PORT";
// Where Open MPI's ranks put the files they share memory through, unless
// the user chose.
constexpr const char* kSharedMemoryDirectories[] = {"OMPI_MCA_btl_vader_backing_directory",
                                                    "OMPI_MCA_osc_sm_backing_directory",
                                                    "OMPI_MCA_osc_rdma_backing_directory"};
constexpr const char* kSharedMemoryBase = "/dev/shm";

bool has_variable(const std::vector<std::string>& env, const char* name) {
  const size_t len = strlen(name);
  for (const std::string& e : env) {
    if (e.size() > len && e[len] == '=' && e.compare(0, len, name) == 0) return true;
  }
  return false;
}


}  // namespace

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

// ---- The server module: called on the library's thread -------------------

namespace {

// The service as a callback sees it: held for the callback's whole use,
// so that the service cannot go while a callback still reports to it.
struct Active {
  std::lock_guard<std::mutex> lock{g_active_mutex};
  PmixService::Impl* const s = g_active;
};

// Hands a client's event to the loop, naming its rank; `done` is what the
// library is told back.
pmix_status_t hand_on(const pmix_proc_t* proc, PmixService::Impl::Event e, pmix_status_t done) {
  Active a;
  PmixService::Impl* s = a.s;
  if (s == nullptr) return PMIX_ERR_NOT_AVAILABLE;
  e.rank = s->local_rank_of(proc);
  if (e.rank < 0) return PMIX_ERR_NOT_FOUND;
  s->push(std::move(e));
  return done;
}

PmixService::Impl::Event event_of(PmixService::Impl::Event::Kind kind) {
  PmixService::Impl::Event e;
  e.kind = kind;
  return e;
}

// A client's connect or finalize is answered at once: the client waits
// for nothing more.
pmix_status_t on_connected(const pmix_proc_t* proc, void*, pmix_op_cbfunc_t, void*) {
  return hand_on(proc, event_of(PmixService::Impl::Event::kConnected), PMIX_OPERATION_SUCCEEDED);
}

pmix_status_t on_finalized(const pmix_proc_t* proc, void*, pmix_op_cbfunc_t, void*) {
  return hand_on(proc, event_of(PmixService::Impl::Event::kFinalized), PMIX_OPERATION_SUCCEEDED);
}

// The caller stays blocked in its abort (its answer never comes): the job
// ends it, as it ends the rest, rather than have it wake into an exit of
// its own.
pmix_status_t on_abort(const pmix_proc_t* proc, void*, int status, const char msg[],
                       pmix_proc_t[], size_t, pmix_op_cbfunc_t, void*) {
  PmixService::Impl::Event e = event_of(PmixService::Impl::Event::kAborted);
  e.status = status;
  // Open MPI says "N/A" when the program gave no words.
  if (msg != nullptr && strcmp(msg, "N/A") != 0) {
    for (const char* p = msg; *p != '\0' && e.text.size() < 1024; ++p) {
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c == '\n' && p[1] == '\0') break;
      e.text += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
    }
  }
  return hand_on(proc, std::move(e), PMIX_SUCCESS);
}

// A fence of the whole job: each host's library collects its own ranks'
// contributions and calls this once; the job concatenates every host's.
pmix_status_t on_fence(const pmix_proc_t procs[], size_t nprocs, const pmix_info_t[], size_t,
                       char* data, size_t ndata, pmix_modex_cbfunc_t cbfunc, void* cbdata) {
  Active a;
  PmixService::Impl* s = a.s;
  if (s == nullptr) return PMIX_ERR_NOT_AVAILABLE;
  bool whole = false;
  if (nprocs == 1 && procs[0].rank == PMIX_RANK_WILDCARD &&
      PMIX_CHECK_NSPACE(procs[0].nspace, s->config.nspace.c_str())) {
    whole = true;
  } else if (nprocs == static_cast<size_t>(s->config.map.nprocs)) {
    std::vector<bool> seen(nprocs, false);
    size_t n = 0;
    for (size_t i = 0; i < nprocs; ++i) {
      const int32_t r = s->local_rank_of(&procs[i]);
      if (r >= 0 && !seen[static_cast<size_t>(r)]) {
        seen[static_cast<size_t>(r)] = true;
        ++n;
      }
    }
    whole = n == nprocs;
  }
  if (!whole) {
    PmixService::Impl::Event e;
    e.kind = PmixService::Impl::Event::kMessage;
    e.text = "a PMIx fence over part of the job was refused: only fences of every rank are served";
    s->push(std::move(e));
    return PMIX_ERR_NOT_SUPPORTED;
  }
  PmixService::Impl::Event e;
  e.kind = PmixService::Impl::Event::kFence;
  e.data.assign(reinterpret_cast<uint8_t*>(data), reinterpret_cast<uint8_t*>(data) + ndata);
  e.fence_cb = cbfunc;
  e.fence_cbdata = cbdata;
  s->push(std::move(e));
  return PMIX_SUCCESS;
}

// Data travels between hosts only in fences: each host's block holds
// everything its ranks put, and every host gets every block. What a rank
// asks of a peer on another host that no fence carried (put after the last
// fence, or a job that fences without collecting data) is refused at once,
// naming the key, rather than waited for.
pmix_status_t on_direct_modex(const pmix_proc_t* proc, const pmix_info_t info[], size_t ninfo,
                              pmix_modex_cbfunc_t, void*) {
  Active a;
  PmixService::Impl* s = a.s;
  if (s == nullptr) return PMIX_ERR_NOT_AVAILABLE;
  std::string key;
  for (size_t i = 0; i < ninfo; ++i) {
    if (PMIX_CHECK_KEY(&info[i], PMIX_REQUIRED_KEY) && info[i].value.type == PMIX_STRING &&
        info[i].value.data.string != nullptr) {
      key = info[i].value.data.string;
    }
  }
  PmixService::Impl::Event e;
  e.kind = PmixService::Impl::Event::kMessage;
  e.text = "a rank asked through PMIx for " +
           (key.empty() ? std::string("data") : "the key '" + key + "'") + " of rank " +
           std::to_string(proc != nullptr ? proc->rank : 0) +
           ", which no fence carried here; ranks on other hosts see only what a fence "
           "collected (direct requests between hosts are not served)";
  s->push(std::move(e));
  return PMIX_ERR_NOT_FOUND;
}

// ---- Names and connections across the job -------------------------------
//
// Published names live in the job's name service, kept by zavare_run, so
// that a rank on any host finds what a rank on any other published. Ranges
// are honoured loosely: every name is the whole job's, whatever range its
// publisher or looker gave. A value is stored as the library packs it,
// which keeps every type a rank can publish, with its publisher.

// Directives that come with the data of a publish, or with a lookup.
bool is_directive(const pmix_info_t& i) {
  return PMIX_CHECK_KEY(&i, PMIX_RANGE) || PMIX_CHECK_KEY(&i, PMIX_PERSISTENCE) ||
         PMIX_CHECK_KEY(&i, PMIX_USERID) || PMIX_CHECK_KEY(&i, PMIX_GRPID) ||
         PMIX_CHECK_KEY(&i, PMIX_TIMEOUT) || PMIX_CHECK_KEY(&i, PMIX_WAIT);
}

// Packs with this library's own format: every host of the job runs the
// same one.
bool pack_value(const pmix_value_t& v, std::string* out) {
  pmix_data_buffer_t buf;
  PMIX_DATA_BUFFER_CONSTRUCT(&buf);
  pmix_status_t rc = PMIx_Data_pack(nullptr, &buf, const_cast<pmix_value_t*>(&v), 1, PMIX_VALUE);
  if (rc == PMIX_SUCCESS) {
    pmix_byte_object_t bo;
    PMIX_BYTE_OBJECT_CONSTRUCT(&bo);
    rc = PMIx_Data_unload(&buf, &bo);
    if (rc == PMIX_SUCCESS) out->assign(bo.bytes != nullptr ? bo.bytes : "", bo.size);
    PMIX_BYTE_OBJECT_DESTRUCT(&bo);
  }
  PMIX_DATA_BUFFER_DESTRUCT(&buf);
  return rc == PMIX_SUCCESS;
}

bool unpack_value(const std::string& packed, pmix_value_t* v) {
  if (packed.empty()) return false;
  pmix_byte_object_t bo;
  bo.bytes = static_cast<char*>(malloc(packed.size()));
  if (bo.bytes == nullptr) return false;
  memcpy(bo.bytes, packed.data(), packed.size());
  bo.size = packed.size();
  pmix_data_buffer_t buf;
  PMIX_DATA_BUFFER_CONSTRUCT(&buf);
  // The buffer takes the bytes.
  pmix_status_t rc = PMIx_Data_load(&buf, &bo);
  int32_t n = 1;
  if (rc == PMIX_SUCCESS) rc = PMIx_Data_unpack(nullptr, &buf, v, &n, PMIX_VALUE);
  PMIX_DATA_BUFFER_DESTRUCT(&buf);
  return rc == PMIX_SUCCESS && n == 1;
}

// A name request of a rank of this job, handed to the loop; the library
// waits for the answer.
pmix_status_t ask_names(const pmix_proc_t* proc, NameRequest req, pmix_op_cbfunc_t op_cb,
                        pmix_lookup_cbfunc_t lookup_cb, void* cbdata) {
  Active a;
  PmixService::Impl* s = a.s;
  if (s == nullptr) return PMIX_ERR_NOT_AVAILABLE;
  const int32_t rank = s->local_rank_of(proc);
  // Tools and other namespaces have no place in this job's names.
  if (rank < 0) return PMIX_ERR_NOT_SUPPORTED;
  req.family = kPmixNameFamily;
  req.publisher = s->config.nspace;
  req.rank = rank;
  PmixService::Impl::Event e;
  e.kind = PmixService::Impl::Event::kName;
  e.rank = rank;
  e.name = std::move(req);
  e.op_cb = op_cb;
  e.lookup_cb = lookup_cb;
  e.cbdata = cbdata;
  s->push(std::move(e));
  return PMIX_SUCCESS;
}

pmix_status_t on_publish(const pmix_proc_t* proc, const pmix_info_t info[], size_t ninfo,
                         pmix_op_cbfunc_t cbfunc, void* cbdata) {
  NameRequest req;
  req.op = NameOp::kPublish;
  PmixPublishedValue v;
  if (proc != nullptr) {
    v.nspace = proc->nspace;
    v.rank = proc->rank;
  }
  for (size_t i = 0; i < ninfo; ++i) {
    if (PMIX_CHECK_KEY(&info[i], PMIX_PERSISTENCE) &&
        info[i].value.type == PMIX_PERSIST &&
        info[i].value.data.persist == PMIX_PERSIST_FIRST_READ) {
      // How Open MPI's connect and accept trade their addresses.
      req.once = true;
    }
    if (is_directive(info[i])) continue;
    if (!pack_value(info[i].value, &v.packed)) return PMIX_ERR_PACK_FAILURE;
    req.pairs.push_back({std::string(info[i].key, strnlen(info[i].key, PMIX_MAX_KEYLEN)), encode(v)});
  }
  if (req.pairs.empty()) return PMIX_ERR_BAD_PARAM;
  return ask_names(proc, std::move(req), cbfunc, nullptr, cbdata);
}

pmix_status_t on_lookup(const pmix_proc_t* proc, char** keys, const pmix_info_t info[],
                        size_t ninfo, pmix_lookup_cbfunc_t cbfunc, void* cbdata) {
  NameRequest req;
  req.op = NameOp::kLookup;
  for (size_t i = 0; i < ninfo; ++i) {
    // A count of values to wait for is taken as all of them.
    if (PMIX_CHECK_KEY(&info[i], PMIX_WAIT)) {
      req.wait = info[i].value.type == PMIX_BOOL ? info[i].value.data.flag : true;
    }
  }
  for (char** k = keys; k != nullptr && *k != nullptr; ++k) req.pairs.push_back({*k, {}});
  if (req.pairs.empty()) return PMIX_ERR_BAD_PARAM;
  return ask_names(proc, std::move(req), nullptr, cbfunc, cbdata);
}

pmix_status_t on_unpublish(const pmix_proc_t* proc, char** keys, const pmix_info_t[], size_t,
                           pmix_op_cbfunc_t cbfunc, void* cbdata) {
  NameRequest req;
  req.op = NameOp::kUnpublish;
  for (char** k = keys; k != nullptr && *k != nullptr; ++k) req.pairs.push_back({*k, {}});
  // Unpublishing every name of the caller's at once is not served: the
  // job's service takes names back by key.
  if (req.pairs.empty()) return PMIX_ERR_NOT_SUPPORTED;
  return ask_names(proc, std::move(req), cbfunc, nullptr, cbdata);
}

// Each host's library calls once every local participant has called; the
// job completes the call when every host with a participant has. All
// participants are of this job's one namespace, which every host already
// knows, so nothing travels but the completion.
pmix_status_t collective(PmixCollectiveOp op, const pmix_proc_t procs[], size_t nprocs,
                         pmix_op_cbfunc_t cbfunc, void* cbdata) {
  Active a;
  PmixService::Impl* s = a.s;
  if (s == nullptr) return PMIX_ERR_NOT_AVAILABLE;
  PmixService::Impl::Event e;
  e.kind = PmixService::Impl::Event::kCollective;
  e.collective.op = op;
  const int32_t n = s->config.map.nprocs;
  for (size_t i = 0; i < nprocs; ++i) {
    if (!PMIX_CHECK_NSPACE(procs[i].nspace, s->config.nspace.c_str())) {
      PmixService::Impl::Event m;
      m.kind = PmixService::Impl::Event::kMessage;
      m.text = std::string("a PMIx ") + (op == PmixCollectiveOp::kConnect ? "connect" : "disconnect") +
               " naming the namespace '" +
               std::string(procs[i].nspace, strnlen(procs[i].nspace, PMIX_MAX_NSLEN)) +
               "' was refused: only this job's own ranks are served";
      s->push(std::move(m));
      return PMIX_ERR_NOT_SUPPORTED;
    }
    if (procs[i].rank == PMIX_RANK_WILDCARD) {
      for (int32_t r = 0; r < n; ++r) e.collective.ranks.push_back(r);
    } else if (procs[i].rank < static_cast<pmix_rank_t>(n)) {
      e.collective.ranks.push_back(static_cast<int32_t>(procs[i].rank));
    } else {
      return PMIX_ERR_BAD_PARAM;
    }
  }
  if (e.collective.ranks.empty()) return PMIX_ERR_BAD_PARAM;
  e.op_cb = cbfunc;
  e.cbdata = cbdata;
  s->push(std::move(e));
  return PMIX_SUCCESS;
}

pmix_status_t on_connect(const pmix_proc_t procs[], size_t nprocs, const pmix_info_t[], size_t,
                         pmix_op_cbfunc_t cbfunc, void* cbdata) {
  return collective(PmixCollectiveOp::kConnect, procs, nprocs, cbfunc, cbdata);
}

pmix_status_t on_disconnect(const pmix_proc_t procs[], size_t nprocs, const pmix_info_t[],
                            size_t, pmix_op_cbfunc_t cbfunc, void* cbdata) {
  return collective(PmixCollectiveOp::kDisconnect, procs, nprocs, cbfunc, cbdata);
}

// What the library reports about a client, such as a connection lost
// before its finalize.
void on_library_event(size_t, pmix_status_t status, const pmix_proc_t* source, pmix_info_t[],
                      size_t, pmix_info_t*, size_t, pmix_event_notification_cbfunc_fn_t cbfunc,
                      void* cbdata) {
  {
    Active a;
    PmixService::Impl* s = a.s;
    const int32_t rank = s != nullptr ? s->local_rank_of(source) : -1;
    if (rank >= 0 && status < 0) {
      PmixService::Impl::Event e;
      e.kind = PmixService::Impl::Event::kFailed;
      e.rank = rank;
      e.text = "PMIx: " + status_text(status);
      s->push(std::move(e));
    }
  }
  if (cbfunc != nullptr) cbfunc(PMIX_EVENT_ACTION_COMPLETE, nullptr, 0, nullptr, nullptr, cbdata);
}

struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  pmix_status_t status = PMIX_SUCCESS;
};

void op_done(pmix_status_t status, void* cbdata) {
  auto* w = static_cast<Waiter*>(cbdata);
  std::lock_guard<std::mutex> lock(w->m);
  w->status = status;
  w->done = true;
  w->cv.notify_all();
}

pmix_status_t wait_for(Waiter& w, pmix_status_t rc) {
  if (rc == PMIX_OPERATION_SUCCEEDED) return PMIX_SUCCESS;
  if (rc != PMIX_SUCCESS) return rc;
  std::unique_lock<std::mutex> lock(w.m);
  w.cv.wait(lock, [&w] { return w.done; });
  return w.status;
}

void release_copy(void* cbdata) { free(cbdata); }

// Array of pmix_info_t built up one value at a time.
class InfoList {
 public:
  ~InfoList() {
    if (v_.empty()) return;
    // What was lent is not the array's to free.
    for (size_t i = 0; array_ != nullptr && i < v_.size(); ++i) {
      if (v_[i].type == PMIX_TOPO) array_[i].value.type = PMIX_UNDEF;
    }
    PMIX_INFO_FREE(array_, v_.size());
  }
  template <typename T>
  void add(const char* key, const T* value, pmix_data_type_t type) {
    v_.push_back({key, value, type});
  }
  // Loading a topology would copy it whole; the library takes this one
  // itself.
  void lend(const char* key, pmix_topology_t* topology) { v_.push_back({key, topology, PMIX_TOPO}); }
  pmix_info_t* build() {
    PMIX_INFO_CREATE(array_, v_.size());
    for (size_t i = 0; i < v_.size(); ++i) {
      if (v_[i].type == PMIX_TOPO) {
        PMIX_LOAD_KEY(array_[i].key, v_[i].key);
        array_[i].value.type = PMIX_TOPO;
        array_[i].value.data.topo = static_cast<pmix_topology_t*>(const_cast<void*>(v_[i].value));
      } else {
        PMIX_INFO_LOAD(&array_[i], v_[i].key, v_[i].value, v_[i].type);
      }
    }
    return array_;
  }
  size_t size() const { return v_.size(); }

 private:
  struct Item {
    const char* key;
    const void* value;
    pmix_data_type_t type;
  };
  std::vector<Item> v_;
  pmix_info_t* array_ = nullptr;
};

}  // namespace

void PmixService::Impl::start() {
  std::string error;
  own_dir = std::make_unique<JobPrivateDir>(job_temp_base(), "zavare-pmix");
  if (own_dir->path().empty()) {
    error = own_dir->error();
  } else {
    dir = own_dir->path();
    // Shared memory belongs in memory; without /dev/shm, beside the rest.
    own_shm_dir = std::make_unique<JobPrivateDir>(kSharedMemoryBase, "zavare-shm");
    shm_dir = own_shm_dir->path().empty() ? dir : own_shm_dir->path();
    pmix_server_module_t module;
    memset(&module, 0, sizeof module);
    module.client_connected = on_connected;
    module.client_finalized = on_finalized;
    module.abort = on_abort;
    module.fence_nb = on_fence;
    module.direct_modex = on_direct_modex;
    module.publish = on_publish;
    module.lookup = on_lookup;
    module.unpublish = on_unpublish;
    module.connect = on_connect;
    module.disconnect = on_disconnect;
    const bool no = false;
    InfoList info;
    info.add(PMIX_SERVER_TMPDIR, dir.c_str(), PMIX_STRING);
    info.add(PMIX_SYSTEM_TMPDIR, dir.c_str(), PMIX_STRING);
    info.add(PMIX_SERVER_TOOL_SUPPORT, &no, PMIX_BOOL);
    info.add(PMIX_SERVER_SYSTEM_SUPPORT, &no, PMIX_BOOL);
    info.add(PMIX_SERVER_SESSION_SUPPORT, &no, PMIX_BOOL);
    const bool yes = true;
    if (pmix_topology_t* topology = lent_topology(config.topology)) {
      info.lend(PMIX_TOPOLOGY2, topology);
      info.add(PMIX_SERVER_SHARE_TOPOLOGY, &yes, PMIX_BOOL);
    }
    const pmix_status_t rc = PMIx_server_init(&module, info.build(), info.size());
    if (rc != PMIX_SUCCESS) {
      error = "PMIx_server_init: " + status_text(rc);
    } else {
      error = register_job();
      if (!error.empty()) PMIx_server_finalize();
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    start_error = error;
    started = true;
    cv.notify_all();
  }
  // Wakes a loop turning in await_start.
  const uint64_t one = 1;
  (void)!::write(wake_fd, &one, sizeof one);
}

std::string PmixService::Impl::register_job() {
  const PmixJobMap& m = config.map;
  char* node_regex = nullptr;
  char* proc_regex = nullptr;
  pmix_status_t rc = PMIx_generate_regex(m.node_list.c_str(), &node_regex);
  if (rc != PMIX_SUCCESS) return "PMIx_generate_regex: " + status_text(rc);
  rc = PMIx_generate_ppn(m.procs_by_node.c_str(), &proc_regex);
  if (rc != PMIX_SUCCESS) {
    free(node_regex);
    return "PMIx_generate_ppn: " + status_text(rc);
  }
  const auto size = static_cast<uint32_t>(m.nprocs);
  const auto local_size = static_cast<uint32_t>(m.local.size());
  uint32_t nodes = 1;
  for (char c : m.node_list) nodes += c == ',' ? 1 : 0;
  const auto node_id = static_cast<uint32_t>(m.node_id);
  const uint32_t app0 = 0;
  const pmix_rank_t leader = static_cast<pmix_rank_t>(m.local_leader < 0 ? 0 : m.local_leader);
  const pmix_rank_t app_leader = 0;
  const bool spawned = false;

  InfoList job;
  job.add(PMIX_UNIV_SIZE, &size, PMIX_UINT32);
  job.add(PMIX_JOB_SIZE, &size, PMIX_UINT32);
  job.add(PMIX_MAX_PROCS, &size, PMIX_UINT32);
  job.add(PMIX_JOBID, config.nspace.c_str(), PMIX_STRING);
  job.add(PMIX_SPAWNED, &spawned, PMIX_BOOL);
  job.add(PMIX_NUM_NODES, &nodes, PMIX_UINT32);
  job.add(PMIX_NODE_MAP, node_regex, PMIX_REGEX);
  job.add(PMIX_PROC_MAP, proc_regex, PMIX_REGEX);
  job.add(PMIX_APPNUM, &app0, PMIX_UINT32);
  job.add(PMIX_APP_SIZE, &size, PMIX_UINT32);
  job.add(PMIX_APPLDR, &app_leader, PMIX_PROC_RANK);
  job.add(PMIX_LOCAL_SIZE, &local_size, PMIX_UINT32);
  job.add(PMIX_NODE_SIZE, &local_size, PMIX_UINT32);
  job.add(PMIX_LOCAL_PEERS, m.local_peers.c_str(), PMIX_STRING);
  job.add(PMIX_LOCALLDR, &leader, PMIX_PROC_RANK);
  job.add(PMIX_NODEID, &node_id, PMIX_UINT32);
  job.add(PMIX_HOSTNAME, config.host.c_str(), PMIX_STRING);
  job.add(PMIX_TMPDIR, dir.c_str(), PMIX_STRING);
  job.add(PMIX_NSDIR, dir.c_str(), PMIX_STRING);

  // Each local rank's own values, as an array per rank.
  std::vector<pmix_data_array_t*> per_rank;
  struct Values {
    pmix_rank_t rank;
    uint16_t local_rank, node_rank;
    uint32_t appnum;
  };
  std::vector<Values> values(m.local.size());
  for (size_t i = 0; i < m.local.size(); ++i) {
    Values& v = values[i];
    v.rank = static_cast<pmix_rank_t>(m.local[i].rank);
    v.local_rank = static_cast<uint16_t>(m.local[i].local_rank);
    v.node_rank = static_cast<uint16_t>(m.local[i].node_rank);
    v.appnum = i < config.appnum.size() ? static_cast<uint32_t>(config.appnum[i]) : 0;
    pmix_data_array_t* a = nullptr;
    PMIX_DATA_ARRAY_CREATE(a, 7, PMIX_INFO);
    auto* pi = static_cast<pmix_info_t*>(a->array);
    PMIX_INFO_LOAD(&pi[0], PMIX_RANK, &v.rank, PMIX_PROC_RANK);
    PMIX_INFO_LOAD(&pi[1], PMIX_LOCAL_RANK, &v.local_rank, PMIX_UINT16);
    PMIX_INFO_LOAD(&pi[2], PMIX_NODE_RANK, &v.node_rank, PMIX_UINT16);
    PMIX_INFO_LOAD(&pi[3], PMIX_APPNUM, &v.appnum, PMIX_UINT32);
    PMIX_INFO_LOAD(&pi[4], PMIX_GLOBAL_RANK, &v.rank, PMIX_PROC_RANK);
    PMIX_INFO_LOAD(&pi[5], PMIX_NODEID, &node_id, PMIX_UINT32);
    PMIX_INFO_LOAD(&pi[6], PMIX_HOSTNAME, config.host.c_str(), PMIX_STRING);
    per_rank.push_back(a);
  }
  for (pmix_data_array_t* a : per_rank) job.add(PMIX_PROC_DATA, a, PMIX_DATA_ARRAY);

  Waiter w;
  rc = wait_for(w, PMIx_server_register_nspace(config.nspace.c_str(),
                                               static_cast<int>(m.local.size()), job.build(),
                                               job.size(), op_done, &w));
  for (pmix_data_array_t* a : per_rank) PMIX_DATA_ARRAY_FREE(a);
  free(node_regex);
  free(proc_regex);
  if (rc != PMIX_SUCCESS) return "PMIx_server_register_nspace: " + status_text(rc);

  // Every local rank at once, on this thread: the calls complete on the
  // library's thread, and waiting for each in turn would cost the ranks'
  // start a round trip each.
  std::vector<Waiter> clients(m.local.size());
  std::vector<pmix_status_t> started_rc(m.local.size());
  for (size_t i = 0; i < m.local.size(); ++i) {
    pmix_proc_t proc;
    PMIX_LOAD_PROCID(&proc, config.nspace.c_str(), static_cast<pmix_rank_t>(m.local[i].rank));
    started_rc[i] =
        PMIx_server_register_client(&proc, getuid(), getgid(), nullptr, op_done, &clients[i]);
  }
  for (size_t i = 0; i < m.local.size(); ++i) {
    rc = wait_for(clients[i], started_rc[i]);
    if (rc != PMIX_SUCCESS) return "PMIx_server_register_client: " + status_text(rc);
  }

  pmix_status_t codes[] = {PMIX_ERR_LOST_CONNECTION, PMIX_ERR_PROC_ABORTED,
                           PMIX_ERR_PROC_ABORTING, PMIX_ERR_UNREACH};
  PMIx_Register_event_handler(codes, sizeof codes / sizeof codes[0], nullptr, 0,
                              on_library_event, nullptr, nullptr);
  return {};
}

bool PmixService::available() { return true; }

PmixService::PmixService(EventLoop& loop, PmixServiceConfig config, PmixObserver& up)
    : impl_(std::make_unique<Impl>(loop, std::move(config), up)) {
  {
    std::lock_guard<std::mutex> lock(g_active_mutex);
    if (g_active != nullptr) throw std::runtime_error("a PMIx server is already running here");
    g_active = impl_.get();
  }
  impl_->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl_->wake_fd < 0) {
    std::lock_guard<std::mutex> lock(g_active_mutex);
    g_active = nullptr;
    throw std::runtime_error(std::string("eventfd: ") + strerror(errno));
  }
  Impl* impl = impl_.get();
  loop.watch(impl->wake_fd, EPOLLIN, [impl](uint32_t) { impl->drain(); });
  impl->starter = std::thread([impl] { impl->start(); });
}

// The service ends with its process, so the library is not finalized:
// after ranks that left abnormally (killed while connected, in a fence),
// this library's finalize was seen to deadlock on a lock of its own, and
// to crash. Its threads end with the process; its callbacks find no
// service from here on, and its files go with the directory.
PmixService::~PmixService() {
  Impl& s = *impl_;
  s.wait_started();
  {
    std::lock_guard<std::mutex> lock(g_active_mutex);
    g_active = nullptr;
  }
  s.loop.unwatch(s.wake_fd);
  ::close(s.wake_fd);
  s.own_shm_dir.reset();
  s.own_dir.reset();
}

void PmixService::await_start() {
  Impl& s = *impl_;
  if (s.joined) return;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      if (s.started) break;
    }
    if (s.loop.run_once(100) < 0 && errno != EINTR) break;
  }
}

std::string PmixService::open(int32_t rank, std::vector<std::string>* env) {
  Impl& s = *impl_;
  if (!s.wait_started()) {
    if (!s.said_down) {
      s.said_down = true;
      s.up.pmix_message("the PMIx server could not start (" + s.start_error_text +
                        "); ranks are not offered PMIx");
    }
    return s.start_error_text;
  }
  pmix_proc_t proc;
  PMIX_LOAD_PROCID(&proc, s.config.nspace.c_str(), static_cast<pmix_rank_t>(rank));
  char** fork_env = nullptr;
  const pmix_status_t rc = PMIx_server_setup_fork(&proc, &fork_env);
  if (rc != PMIX_SUCCESS) return "PMIx_server_setup_fork: " + status_text(rc);
  Variables vars;
  for (char** e = fork_env; e != nullptr && *e != nullptr; ++e) {
    const char* eq = strchr(*e, '=');
    if (eq != nullptr && eq != *e) vars.emplace_back(std::string(*e, static_cast<size_t>(eq - *e)), std::string(eq + 1));
    free(*e);
  }
  free(fork_env);
  // Open MPI 4 uses a PMIx server only when it finds itself started by a
  // resource manager it knows, or by its own daemons; otherwise each rank
  // starts alone. Naming a daemon of its own would have it send its help
  // and error texts there, where nobody prints them. The one resource
  // manager it recognises by a variable that nothing else reads is the
  // one whose launch port this is; the value names no port.
  if (getenv(kDirectLaunchVariable) == nullptr) vars.emplace_back(kDirectLaunchVariable, "0");
  // Open MPI's shared-memory segments are named for the host, the job and
  // the local rank: left in /dev/shm itself, those of two host servers on
  // one machine would collide, and a job that ended badly would leave
  // them behind.
  for (const char* name : kSharedMemoryDirectories) {
    if (!has_variable(*env, name)) vars.emplace_back(name, s.shm_dir);
  }
  *env = with_variables(std::move(*env), vars);
  return {};
}

void PmixService::fence_out(const std::vector<uint8_t>& merged) {
  Impl& s = *impl_;
  if (s.ended || s.fence_cb == nullptr) return;
  pmix_modex_cbfunc_t cb = s.fence_cb;
  void* cbdata = s.fence_cbdata;
  s.fence_cb = nullptr;
  s.fence_cbdata = nullptr;
  // The library reads it until it calls release_copy.
  char* copy = static_cast<char*>(malloc(merged.empty() ? 1 : merged.size()));
  if (copy == nullptr) {
    cb(PMIX_ERR_NOMEM, nullptr, 0, cbdata, nullptr, nullptr);
    return;
  }
  if (!merged.empty()) memcpy(copy, merged.data(), merged.size());
  cb(PMIX_SUCCESS, copy, merged.size(), cbdata, release_copy, copy);
}

void PmixService::names_answer(const NameAnswer& answer) {
  Impl& s = *impl_;
  auto it = s.names_awaited.find(answer.id);
  if (s.ended || it == s.names_awaited.end()) return;
  const Impl::Awaited a = it->second;
  s.names_awaited.erase(it);
  pmix_status_t status = PMIX_SUCCESS;
  switch (answer.status) {
    case NameStatus::kOk: break;
    case NameStatus::kNotFound: status = PMIX_ERR_NOT_FOUND; break;
    // Open MPI 4 takes PMIX_EXISTS, not PMIX_ERR_DUPLICATE_KEY, for a
    // name already published (MPI_ERR_FILE_EXISTS; the other is internal).
    case NameStatus::kTaken: status = PMIX_EXISTS; break;
    case NameStatus::kRefused:
      status = PMIX_ERR_BAD_PARAM;
      s.up.pmix_message("a PMIx name request of rank " + std::to_string(answer.rank) +
                        " was refused: " + answer.error);
      break;
  }
  if (a.op_cb != nullptr) {
    a.op_cb(status, a.cbdata);
    return;
  }
  if (a.lookup_cb == nullptr) return;
  if (status != PMIX_SUCCESS || answer.found.empty()) {
    a.lookup_cb(status == PMIX_SUCCESS ? PMIX_ERR_NOT_FOUND : status, nullptr, 0, a.cbdata);
    return;
  }
  pmix_pdata_t* pdata = nullptr;
  const size_t n = answer.found.size();
  PMIX_PDATA_CREATE(pdata, n);
  size_t filled = 0;
  for (const NamePair& p : answer.found) {
    PmixPublishedValue v;
    pmix_pdata_t& d = pdata[filled];
    if (!decode(p.value, &v) || !unpack_value(v.packed, &d.value)) continue;
    PMIX_LOAD_PROCID(&d.proc, v.nspace.c_str(), v.rank);
    PMIX_LOAD_KEY(d.key, p.key.c_str());
    ++filled;
  }
  // The library copies what it keeps before it returns.
  a.lookup_cb(filled > 0 ? PMIX_SUCCESS : PMIX_ERR_UNPACK_FAILURE, pdata, filled, a.cbdata);
  PMIX_PDATA_FREE(pdata, n);
}

void PmixService::collective_out(const PmixCollectiveOut& out) {
  Impl& s = *impl_;
  auto it = s.collectives_awaited.find(out.id);
  if (s.ended || it == s.collectives_awaited.end()) return;
  const Impl::Awaited a = it->second;
  s.collectives_awaited.erase(it);
  if (!out.ok) s.up.pmix_message("a PMIx connect or disconnect failed: " + out.error);
  if (a.op_cb != nullptr) a.op_cb(out.ok ? PMIX_SUCCESS : PMIX_ERR_UNREACH, a.cbdata);
}

std::string PmixService::ended_note(int32_t rank) {
  Impl& s = *impl_;
  if (!s.joined) return {};
  s.drain();
  auto it = s.state.find(rank);
  if (it == s.state.end() || it->second != 1) return {};
  return "it called PMIx_Init and never PMIx_Finalize";
}

void PmixService::end() {
  Impl& s = *impl_;
  if (s.ended) return;
  s.ended = true;
  s.fail_awaited(PMIX_ERR_TIMEOUT);
}

void PmixService::remove_files() {
  Impl& s = *impl_;
  // The starter made them: it must be done.
  s.wait_started();
  s.own_shm_dir.reset();
  s.own_dir.reset();
}

}  // namespace zr

// The server library and what it loads (libevent, hwloc) are built without
// sanitizers: what they keep until exit, and what their own threads touch,
// are theirs to answer for, not this program's.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libpmix.so\nleak:libevent\nleak:libhwloc.so\n";
}
// Quietly: what a job prints on its standard error is the job's.
extern "C" const char* __lsan_default_options();
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
// Processes are started with a vfork-like clone that only execs; with the
// library's threads running, ThreadSanitizer would take the shared memory
// of that child for a forked copy of this process and refuse every later
// thread. And the library's threads are still there at exit, where
// ThreadSanitizer would otherwise wait a second for them.
extern "C" const char* __tsan_default_options();
extern "C" const char* __tsan_default_options() { return "die_after_fork=0:atexit_sleep_ms=0"; }
extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libpmix.so\ncalled_from_lib:libevent_core\n"
         "called_from_lib:libevent_pthreads\ncalled_from_lib:libhwloc.so\n"
         "race:libpmix.so\nrace:libevent_core\n";
}
