// PMIx connect and disconnect as collective requests: each host's library
// calls once its local participants are all in; one request goes up to
// zavare_run (core/pmix_collectives.*), whose completion comes back here.
#include <stdlib.h>
#include <string.h>

#include "pmix_service_impl.hpp"

namespace zr {

namespace {

// Each host's library calls once every local participant has called; the
// job completes the call when every host with a participant has. The
// participants are named by their ids in the job, whatever their
// namespace: the first job's or a spawn's, which every host registered.
// Nothing travels but the completion, and a fence's data.
pmix_status_t collective(PmixCollectiveOp op, const pmix_proc_t procs[], size_t nprocs,
                         PmixService::Impl::Event e) {
  ActiveService a;
  PmixService::Impl* s = a.s;
  if (s == nullptr) return PMIX_ERR_NOT_AVAILABLE;
  e.kind = PmixService::Impl::Event::kCollective;
  e.collective.op = op;
  for (size_t i = 0; i < nprocs; ++i) {
    int32_t first = 0, size = 0;
    if (!s->ids_of(procs[i].nspace, &first, &size)) {
      PmixService::Impl::Event m;
      m.kind = PmixService::Impl::Event::kMessage;
      const char* what = op == PmixCollectiveOp::kConnect      ? "connect"
                         : op == PmixCollectiveOp::kDisconnect ? "disconnect"
                                                                : "fence";
      m.text = std::string("a PMIx ") + what + " naming the namespace '" +
               std::string(procs[i].nspace, strnlen(procs[i].nspace, PMIX_MAX_NSLEN)) +
               "' was refused: it is none of this job's";
      s->push(std::move(m));
      return PMIX_ERR_NOT_SUPPORTED;
    }
    if (procs[i].rank == PMIX_RANK_WILDCARD) {
      for (int32_t r = 0; r < size; ++r) e.collective.ranks.push_back(first + r);
    } else if (procs[i].rank < static_cast<pmix_rank_t>(size)) {
      e.collective.ranks.push_back(first + static_cast<int32_t>(procs[i].rank));
    } else {
      return PMIX_ERR_BAD_PARAM;
    }
  }
  if (e.collective.ranks.empty()) return PMIX_ERR_BAD_PARAM;
  s->push(std::move(e));
  return PMIX_SUCCESS;
}

pmix_status_t collective(PmixCollectiveOp op, const pmix_proc_t procs[], size_t nprocs,
                         pmix_op_cbfunc_t cbfunc, void* cbdata) {
  PmixService::Impl::Event e;
  e.op_cb = cbfunc;
  e.cbdata = cbdata;
  return collective(op, procs, nprocs, std::move(e));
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

pmix_status_t fence_as_collective(const pmix_proc_t procs[], size_t nprocs, char* data,
                                  size_t ndata, pmix_modex_cbfunc_t cbfunc, void* cbdata) {
  PmixService::Impl::Event e;
  e.collective.data.assign(reinterpret_cast<uint8_t*>(data), reinterpret_cast<uint8_t*>(data) + ndata);
  e.modex_cb = cbfunc;
  e.cbdata = cbdata;
  return collective(PmixCollectiveOp::kFence, procs, nprocs, std::move(e));
}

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
  if (!out.ok) s.up.pmix_message("a PMIx collective failed: " + out.error);
  if (a.op_cb != nullptr) a.op_cb(out.ok ? PMIX_SUCCESS : PMIX_ERR_UNREACH, a.cbdata);
  if (a.modex_cb != nullptr) {
    if (!out.ok) {
      a.modex_cb(PMIX_ERR_UNREACH, nullptr, 0, a.cbdata, nullptr, nullptr);
      return;
    }
    hand_modex(a.modex_cb, a.cbdata, out.data);
  }
}

}  // namespace zr
