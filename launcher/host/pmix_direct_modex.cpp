// What a rank asks of a process on another host that no fence brought
// here: the library calls direct_modex; the request goes to the host that
// runs the process, whose library hands over what the process put (once
// it has), and the data comes back. Fences carry most of it; this serves
// the rest, such as the ranks of a spawn that the asking host's ranks
// connect to.
#include <stdlib.h>
#include <string.h>

#include "pmix_service_impl.hpp"

namespace zr {

namespace {

pmix_status_t on_direct_modex(const pmix_proc_t* proc, const pmix_info_t[], size_t,
                              pmix_modex_cbfunc_t cbfunc, void* cbdata) {
  ActiveService a;
  PmixService::Impl* s = a.s;
  if (s == nullptr) return PMIX_ERR_NOT_AVAILABLE;
  const int32_t id = s->local_rank_of(proc);
  if (id < 0) return PMIX_ERR_NOT_FOUND;
  PmixService::Impl::Event e;
  e.kind = PmixService::Impl::Event::kDmodex;
  e.rank = id;
  e.modex_cb = cbfunc;
  e.cbdata = cbdata;
  s->push(std::move(e));
  return PMIX_SUCCESS;
}

// The library's answer to another host's request, on its thread.
void on_fetched(pmix_status_t status, char* data, size_t size, void* cbdata) {
  auto* fetch = static_cast<DmodexFetch*>(cbdata);
  ActiveService a;
  if (a.s != nullptr) {
    PmixService::Impl::Event e;
    e.kind = PmixService::Impl::Event::kDmodexData;
    e.status = status;
    e.fetch = *fetch;
    if (status == PMIX_SUCCESS && data != nullptr) {
      e.data.assign(reinterpret_cast<uint8_t*>(data), reinterpret_cast<uint8_t*>(data) + size);
    }
    a.s->push(std::move(e));
  }
  delete fetch;
}

}  // namespace

void serve_direct_modex(pmix_server_module_t* module) { module->direct_modex = on_direct_modex; }

void PmixService::dmodex_fetch(const DmodexFetch& fetch) {
  Impl& s = *impl_;
  DmodexData refused;
  refused.host = fetch.host;
  refused.id = fetch.id;
  refused.ok = false;
  if (s.ended || !s.wait_started()) {
    s.up.pmix_dmodex_data(refused);
    return;
  }
  pmix_proc_t proc;
  if (fetch.target < s.config.map.nprocs) {
    PMIX_LOAD_PROCID(&proc, s.config.nspace.c_str(), static_cast<pmix_rank_t>(fetch.target));
  } else {
    std::lock_guard<std::mutex> lock(s.namespaces_mutex);
    bool found = false;
    for (const auto& [name, ns] : s.spawned) {
      if (fetch.target >= ns.first && fetch.target < ns.first + ns.size) {
        PMIX_LOAD_PROCID(&proc, name.c_str(), static_cast<pmix_rank_t>(fetch.target - ns.first));
        found = true;
      }
    }
    if (!found) {
      s.up.pmix_dmodex_data(refused);
      return;
    }
  }
  auto* ctx = new DmodexFetch(fetch);
  if (PMIx_server_dmodex_request(&proc, on_fetched, ctx) != PMIX_SUCCESS) {
    delete ctx;
    s.up.pmix_dmodex_data(refused);
  }
}

void PmixService::dmodex_answer(const DmodexAnswer& answer) {
  Impl& s = *impl_;
  auto it = s.dmodex_awaited.find(answer.id);
  if (s.ended || it == s.dmodex_awaited.end()) return;
  const Impl::Awaited a = it->second;
  s.dmodex_awaited.erase(it);
  if (a.modex_cb == nullptr) return;
  if (!answer.ok) {
    a.modex_cb(PMIX_ERR_NOT_FOUND, nullptr, 0, a.cbdata, nullptr, nullptr);
    return;
  }
  hand_modex(a.modex_cb, a.cbdata, answer.data);
}

}  // namespace zr
