// The namespaces the PMIx server registers, the job's and each spawn's:
// their sizes, maps, local peers and each local process's own values, from
// zavare_run's placement, and each local process as a client.
#include <stdlib.h>

#include "pmix_info_list.hpp"
#include "pmix_service_impl.hpp"

namespace zr {

namespace {

// Turns a placement map into the list of keys the PMIx server library takes, then registers the
// namespace and after it the local processes. register_job fills a NamespaceRegistration from the
// service's config and hands it to register_namespace, which does the work. The library finishes
// such calls on its own thread through op_done, and a Waiter carries the status back to the thread
// blocked in wait_for. An empty string returned means success; otherwise the text names the
// library call that failed.
struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  pmix_status_t status = PMIX_SUCCESS;
};

// Notifies with the lock still held: the Waiter belongs to the waiting caller, which could
// otherwise wake, return and destroy it before notify_all is done.
void op_done(pmix_status_t status, void* cbdata) {
  auto* w = static_cast<Waiter*>(cbdata);
  std::lock_guard<std::mutex> lock(w->m);
  w->status = status;
  w->done = true;
  w->cv.notify_all();
}

// Only PMIX_SUCCESS promises a callback. On PMIX_OPERATION_SUCCEEDED the work is already done, and
// on an error it never began, so waiting in either case would hang. The `done` test covers a
// callback that ran before the wait began.
pmix_status_t wait_for(Waiter& w, pmix_status_t rc) {
  if (rc == PMIX_OPERATION_SUCCEEDED) return PMIX_SUCCESS;
  if (rc != PMIX_SUCCESS) return rc;
  std::unique_lock<std::mutex> lock(w.m);
  w.cv.wait(lock, [&w] { return w.done; });
  return w.status;
}

}  // namespace

// Runs on the starter thread once PMIx_server_init has succeeded; on an error text, start()
// finalizes the library.
std::string PmixService::Impl::register_job() {
  NamespaceRegistration r;
  r.nspace = config.nspace;
  r.map = config.map;
  r.host = config.host;
  r.dir = dir;
  r.appnum = config.appnum;
  r.universe = config.universe > 0 ? config.universe : config.map.nprocs;
  std::string error = register_namespace(r);
  if (!error.empty()) return error;
  pmix_status_t codes[] = {PMIX_ERR_LOST_CONNECTION, PMIX_ERR_PROC_ABORTED,
                           PMIX_ERR_PROC_ABORTING, PMIX_ERR_UNREACH};
  PMIx_Register_event_handler(codes, sizeof codes / sizeof codes[0], nullptr, 0,
                              on_library_event, nullptr, nullptr);
  return {};
}

// Blocks until the library's thread has called back, so it must not run on that thread.
std::string register_namespace(const NamespaceRegistration& r) {
  const PmixJobMap& m = r.map;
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
  // One more than the commas: "a,b,c" counts as 3 nodes, a single name as 1.
  uint32_t nodes = 1;
  for (char c : m.node_list) nodes += c == ',' ? 1 : 0;
  const auto node_id = static_cast<uint32_t>(m.node_id);
  // At job level the namespace is described as one application, number 0, with all nprocs
  // processes and rank 0 as leader; the per-rank arrays carry each rank's own number.
  const uint32_t app0 = 0;
  const pmix_rank_t leader = static_cast<pmix_rank_t>(m.local_leader < 0 ? 0 : m.local_leader);
  const pmix_rank_t app_leader = 0;
  const bool spawned = r.spawned;
  const auto universe = static_cast<uint32_t>(r.universe > 0 ? r.universe : m.nprocs);
  pmix_proc_t parent;
  PMIX_LOAD_PROCID(&parent, r.parent_nspace.c_str(), static_cast<pmix_rank_t>(r.parent_rank));

  InfoList job;
  job.add(PMIX_UNIV_SIZE, &universe, PMIX_UINT32);
  job.add(PMIX_JOB_SIZE, &size, PMIX_UINT32);
  job.add(PMIX_MAX_PROCS, &size, PMIX_UINT32);
  job.add(PMIX_JOBID, r.nspace.c_str(), PMIX_STRING);
  job.add(PMIX_SPAWNED, &spawned, PMIX_BOOL);
  if (spawned) job.add(PMIX_PARENT_ID, &parent, PMIX_PROC);
  job.add(PMIX_NUM_NODES, &nodes, PMIX_UINT32);
  job.add(PMIX_NODE_MAP, node_regex, PMIX_REGEX);
  job.add(PMIX_PROC_MAP, proc_regex, PMIX_REGEX);
  job.add(PMIX_APPNUM, &app0, PMIX_UINT32);
  job.add(PMIX_APP_SIZE, &size, PMIX_UINT32);
  job.add(PMIX_APPLDR, &app_leader, PMIX_PROC_RANK);
  // A host that runs none of a spawn's processes has no local view of it.
  if (!m.local.empty()) {
    job.add(PMIX_LOCAL_SIZE, &local_size, PMIX_UINT32);
    job.add(PMIX_NODE_SIZE, &local_size, PMIX_UINT32);
    job.add(PMIX_LOCAL_PEERS, m.local_peers.c_str(), PMIX_STRING);
    job.add(PMIX_LOCALLDR, &leader, PMIX_PROC_RANK);
    job.add(PMIX_NODEID, &node_id, PMIX_UINT32);
  }
  job.add(PMIX_HOSTNAME, r.host.c_str(), PMIX_STRING);
  job.add(PMIX_TMPDIR, r.dir.c_str(), PMIX_STRING);
  job.add(PMIX_NSDIR, r.dir.c_str(), PMIX_STRING);

  // Each local rank's own values, as an array per rank.
  std::vector<pmix_data_array_t*> per_rank;
  // Field widths must match the type tags in the loads below, which read through untyped pointers:
  // PMIX_UINT16 reads two bytes.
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
    // r.appnum runs parallel to m.local, by position and not by rank. With three local ranks and
    // two entries, the third gets 0.
    v.appnum = i < r.appnum.size() ? static_cast<uint32_t>(r.appnum[i]) : 0;
    pmix_data_array_t* a = nullptr;
    // The count must equal the loads below, pi[0] to pi[6]. PMIX_RANK goes first, since it tells
    // the library whose values follow.
    PMIX_DATA_ARRAY_CREATE(a, 7, PMIX_INFO);
    auto* pi = static_cast<pmix_info_t*>(a->array);
    PMIX_INFO_LOAD(&pi[0], PMIX_RANK, &v.rank, PMIX_PROC_RANK);
    PMIX_INFO_LOAD(&pi[1], PMIX_LOCAL_RANK, &v.local_rank, PMIX_UINT16);
    PMIX_INFO_LOAD(&pi[2], PMIX_NODE_RANK, &v.node_rank, PMIX_UINT16);
    PMIX_INFO_LOAD(&pi[3], PMIX_APPNUM, &v.appnum, PMIX_UINT32);
    PMIX_INFO_LOAD(&pi[4], PMIX_GLOBAL_RANK, &v.rank, PMIX_PROC_RANK);
    PMIX_INFO_LOAD(&pi[5], PMIX_NODEID, &node_id, PMIX_UINT32);
    PMIX_INFO_LOAD(&pi[6], PMIX_HOSTNAME, r.host.c_str(), PMIX_STRING);
    per_rank.push_back(a);
  }
  for (pmix_data_array_t* a : per_rank) job.add(PMIX_PROC_DATA, a, PMIX_DATA_ARRAY);

  Waiter w;
  rc = wait_for(w, PMIx_server_register_nspace(r.nspace.c_str(),
                                               static_cast<int>(m.local.size()), job.build(),
                                               job.size(), op_done, &w));
  // Freed only after the registration has completed, and before its status is checked, so that
  // failure releases them too.
  for (pmix_data_array_t* a : per_rank) PMIX_DATA_ARRAY_FREE(a);
  free(node_regex);
  free(proc_regex);
  if (rc != PMIX_SUCCESS) return "PMIx_server_register_nspace: " + status_text(rc);

  // Every local rank at once, on this thread: the calls complete on the
  // library's thread, and waiting for each in turn would cost the ranks'
  // start a round trip each.
  std::vector<Waiter> clients(m.local.size());
  // Keeps what each call returned at once, because wait_for needs it to know whether that client's
  // callback will come.
  std::vector<pmix_status_t> started_rc(m.local.size());
  for (size_t i = 0; i < m.local.size(); ++i) {
    pmix_proc_t proc;
    PMIX_LOAD_PROCID(&proc, r.nspace.c_str(), static_cast<pmix_rank_t>(m.local[i].rank));
    started_rc[i] =
        PMIx_server_register_client(&proc, getuid(), getgid(), nullptr, op_done, &clients[i]);
  }
  for (size_t i = 0; i < m.local.size(); ++i) {
    rc = wait_for(clients[i], started_rc[i]);
    if (rc != PMIX_SUCCESS) return "PMIx_server_register_client: " + status_text(rc);
  }
  return {};
}

}  // namespace zr
