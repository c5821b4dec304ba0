// The PMIx server's bridge to the job's name service: publish, lookup and
// unpublish go to the service kept by zavare_run (family "pmix"), and its
// answers come back to the library.
#include <stdlib.h>
#include <string.h>

#include "pmix_published_value.hpp"
#include "pmix_service_impl.hpp"

namespace zr {

namespace {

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
  ActiveService a;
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

}  // namespace

void serve_names(pmix_server_module_t* module) {
  module->publish = on_publish;
  module->lookup = on_lookup;
  module->unpublish = on_unpublish;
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

}  // namespace zr
