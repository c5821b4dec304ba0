// The module's job control: the one request served is the registration
// of files and directories to remove when the job ends on this host, as
// Open MPI registers its shared-memory segments. Every other directive
// (signals, pause, terminate, ...) is refused, and a request is answered
// whole: one directive refused refuses the rest.
//
// The library (4.2) keeps a request made of cleanup directives alone to
// itself, in the epilog of the caller or of its namespace, and never
// hands it here: it removes what it names when the caller's connection
// ends (a request naming the caller) or when the namespace goes, which
// remove_registered_paths() below brings about. What reaches the module
// is a request mixing cleanup with other directives, or one from a
// library that hands cleanup on; the rules are core/cleanup_registry's.
//
// Targets: none (the caller), the caller itself or the caller's whole job.
// A registration names no process's end here: what the job's ranks on
// this host registered goes when the host server ends, however the job
// ended, so another rank (maybe on another host) or another job is
// refused rather than served wrongly.
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pmix_service_impl.hpp"

namespace zr {

namespace {

bool is_string(const pmix_info_t& i) { return i.value.type == PMIX_STRING && i.value.data.string != nullptr; }

// Empty, or why not.
std::string read_request(const pmix_info_t dirs[], size_t ndirs, CleanupRequest* r) {
  for (size_t i = 0; i < ndirs; ++i) {
    const pmix_info_t& d = dirs[i];
    if (PMIX_CHECK_KEY(&d, PMIX_REGISTER_CLEANUP) && is_string(d)) {
      for (std::string& p : comma_items(d.value.data.string)) r->files.push_back(std::move(p));
    } else if (PMIX_CHECK_KEY(&d, PMIX_REGISTER_CLEANUP_DIR) && is_string(d)) {
      for (std::string& p : comma_items(d.value.data.string)) r->dirs.push_back(std::move(p));
    } else if (PMIX_CHECK_KEY(&d, PMIX_CLEANUP_IGNORE) && is_string(d)) {
      for (std::string& p : comma_items(d.value.data.string)) r->ignore.push_back(std::move(p));
    } else if (PMIX_CHECK_KEY(&d, PMIX_CLEANUP_RECURSIVE)) {
      r->recursive = PMIX_INFO_TRUE(&d);
    } else if (PMIX_CHECK_KEY(&d, PMIX_CLEANUP_EMPTY)) {
      r->empty_only = PMIX_INFO_TRUE(&d);
    } else if (PMIX_CHECK_KEY(&d, PMIX_CLEANUP_LEAVE_TOPDIR)) {
      r->leave_top = PMIX_INFO_TRUE(&d);
    } else {
      return std::string("the directive '") + d.key + "' is not served";
    }
  }
  return {};
}

pmix_status_t on_job_control(const pmix_proc_t* requestor, const pmix_proc_t targets[], size_t ntargets,
                             const pmix_info_t directives[], size_t ndirs, pmix_info_cbfunc_t cbfunc,
                             void* cbdata) {
  pmix_status_t status = PMIX_SUCCESS;
  {
    ActiveService a;
    PmixService::Impl* s = a.s;
    const int32_t rank = s != nullptr ? s->local_rank_of(requestor) : -1;
    std::string why;
    if (rank < 0) {
      status = PMIX_ERR_NOT_AVAILABLE;
    } else {
      for (size_t i = 0; i < ntargets && why.empty(); ++i) {
        const bool whole = targets[i].rank == PMIX_RANK_WILDCARD &&
                           PMIX_CHECK_NSPACE(targets[i].nspace, s->config.nspace.c_str());
        if (!whole && s->local_rank_of(&targets[i]) != rank) {
          why = "only the caller or its whole job may be named";
        }
      }
      CleanupRequest request;
      // `dir` is set before the library starts and never after; the
      // directory object itself goes at the end, on the event loop.
      if (why.empty()) why = read_request(directives, ndirs, &request);
      if (why.empty()) why = s->cleanup.add(rank, request, JobPrivateDir::janitor_list_in(s->dir));
      if (!why.empty()) {
        status = PMIX_ERR_NOT_SUPPORTED;
        PmixService::Impl::Event e;
        e.kind = PmixService::Impl::Event::kMessage;
        e.text = "rank " + std::to_string(rank) + "'s PMIx job control request was refused: " + why;
        s->push(std::move(e));
      }
    }
  }
  // The answer always goes back through the callback, so that the client
  // never waits for one that does not come; the library shifts it onto
  // its own thread.
  if (cbfunc != nullptr) cbfunc(status, nullptr, 0, cbdata, nullptr, nullptr);
  return PMIX_SUCCESS;
}

}  // namespace

void serve_job_control(pmix_server_module_t* module) { module->job_control = on_job_control; }

namespace {

// Outlives a wait that gave up: the library may still answer later.
struct Deregistered {
  std::mutex mutex;
  std::condition_variable cv;
  size_t left = 0;  // namespaces still to be answered
};

void on_deregistered(pmix_status_t, void* cbdata) {
  auto* d = static_cast<std::shared_ptr<Deregistered>*>(cbdata);
  {
    std::lock_guard<std::mutex> lock((*d)->mutex);
    if ((*d)->left > 0) --(*d)->left;
    (*d)->cv.notify_all();
  }
  delete d;
}

}  // namespace

void remove_registered_paths(PmixService::Impl& s) {
  // The library keeps a request made only of cleanup directives to
  // itself (the module never sees it) and removes what it names when the
  // job's namespace goes: deregistered here, as the job ends on this host.
  // A library stuck on a lock of its own (as seen in its finalize after
  // ranks that died) holds nothing up for long.
  // Every spawn's namespace goes too, with what its processes registered.
  // Where no process ever connected, nothing was registered: the library
  // is left alone (a job whose ranks could not even start).
  if (s.initialized && !s.deregistered && !s.state.empty()) {
    s.deregistered = true;
    std::vector<std::string> names = {s.config.nspace};
    {
      std::lock_guard<std::mutex> lock(s.namespaces_mutex);
      for (const auto& [name, ns] : s.spawned) names.push_back(name);
    }
    auto state = std::make_shared<Deregistered>();
    state->left = names.size();
    for (const std::string& name : names) {
      pmix_nspace_t ns;
      PMIX_LOAD_NSPACE(ns, name.c_str());
      PMIx_server_deregister_nspace(ns, on_deregistered, new std::shared_ptr<Deregistered>(state));
    }
    std::unique_lock<std::mutex> lock(state->mutex);
    state->cv.wait_for(lock, std::chrono::seconds(2), [&] { return state->left == 0; });
  }
  s.cleanup.remove_all();
}


}  // namespace zr
