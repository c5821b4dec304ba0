// PMIx connect and disconnect as collective requests: each host's library
// calls once its local participants are all in; one request goes up to
// zavare_run (core/pmix_collectives.*), whose completion comes back here.
#include <string.h>

#include "pmix_service_impl.hpp"

namespace zr {

namespace {

// Each host's library calls once every local participant has called; the
// job completes the call when every host with a participant has. All
// participants are of this job's one namespace, which every host already
// knows, so nothing travels but the completion.
pmix_status_t collective(PmixCollectiveOp op, const pmix_proc_t procs[], size_t nprocs,
                         pmix_op_cbfunc_t cbfunc, void* cbdata) {
  ActiveService a;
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

}  // namespace

void serve_collectives(pmix_server_module_t* module) {
  module->connect = on_connect;
  module->disconnect = on_disconnect;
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

}  // namespace zr
