#include "pmix_service.hpp"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <stdexcept>

#include "pmix_info_list.hpp"
#include "pmix_service_impl.hpp"
#include "pmix_topology.hpp"
#include "rank_env.hpp"

namespace zr {

std::mutex g_pmix_active_mutex;
PmixService::Impl* g_pmix_active = nullptr;

namespace {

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

// ---- The server module: called on the library's thread -------------------

namespace {

// Hands a client's event to the loop, naming its rank; `done` is what the
// library is told back.
pmix_status_t hand_on(const pmix_proc_t* proc, PmixService::Impl::Event e, pmix_status_t done) {
  ActiveService a;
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
// Any other fence (part of the job, a spawn's processes) is a collective
// over the processes it names.
pmix_status_t on_fence(const pmix_proc_t procs[], size_t nprocs, const pmix_info_t[], size_t,
                       char* data, size_t ndata, pmix_modex_cbfunc_t cbfunc, void* cbdata) {
  {
    ActiveService a;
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
        if (!PMIX_CHECK_NSPACE(procs[i].nspace, s->config.nspace.c_str())) continue;
        const int32_t r = s->local_rank_of(&procs[i]);
        if (r >= 0 && !seen[static_cast<size_t>(r)]) {
          seen[static_cast<size_t>(r)] = true;
          ++n;
        }
      }
      whole = n == nprocs;
    }
    if (whole) {
      PmixService::Impl::Event e;
      e.kind = PmixService::Impl::Event::kFence;
      e.data.assign(reinterpret_cast<uint8_t*>(data), reinterpret_cast<uint8_t*>(data) + ndata);
      e.fence_cb = cbfunc;
      e.fence_cbdata = cbdata;
      s->push(std::move(e));
      return PMIX_SUCCESS;
    }
  }
  return fence_as_collective(procs, nprocs, data, ndata, cbfunc, cbdata);
}


}  // namespace

// What the library reports about a client, such as a connection lost
// before its finalize.
void on_library_event(size_t, pmix_status_t status, const pmix_proc_t* source, pmix_info_t[],
                      size_t, pmix_info_t*, size_t, pmix_event_notification_cbfunc_fn_t cbfunc,
                      void* cbdata) {
  {
    ActiveService a;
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
    serve_direct_modex(&module);
    serve_names(&module);
    serve_collectives(&module);
    serve_spawn(&module);
    serve_job_control(&module);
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


bool PmixService::available() { return true; }

PmixService::PmixService(EventLoop& loop, PmixServiceConfig config, PmixObserver& up)
    : impl_(std::make_unique<Impl>(loop, std::move(config), up)) {
  {
    std::lock_guard<std::mutex> lock(g_pmix_active_mutex);
    if (g_pmix_active != nullptr) throw std::runtime_error("a PMIx server is already running here");
    g_pmix_active = impl_.get();
  }
  impl_->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl_->wake_fd < 0) {
    std::lock_guard<std::mutex> lock(g_pmix_active_mutex);
    g_pmix_active = nullptr;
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
    std::lock_guard<std::mutex> lock(g_pmix_active_mutex);
    g_pmix_active = nullptr;
  }
  s.loop.unwatch(s.wake_fd);
  ::close(s.wake_fd);
  remove_registered_paths(s);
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
  return impl_->open_process(impl_->config.nspace, rank, env);
}

std::string PmixService::Impl::open_process(const std::string& nspace, int32_t rank,
                                            std::vector<std::string>* env) {
  if (!wait_started()) {
    if (!said_down) {
      said_down = true;
      up.pmix_message("the PMIx server could not start (" + start_error_text +
                      "); ranks are not offered PMIx");
    }
    return start_error_text;
  }
  pmix_proc_t proc;
  PMIX_LOAD_PROCID(&proc, nspace.c_str(), static_cast<pmix_rank_t>(rank));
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
    if (!has_variable(*env, name)) vars.emplace_back(name, shm_dir);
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
  hand_modex(cb, cbdata, merged);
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
  remove_registered_paths(s);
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
