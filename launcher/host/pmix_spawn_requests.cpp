// PMIx spawn: a rank's request goes up to zavare_run, which places the new
// processes and tells every host server of the new namespace (registered
// here by register_spawn, its local processes started by the host server);
// the answer comes back to the host that asked.
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "pmix_service_impl.hpp"

namespace zr {

namespace {

std::string text_of(const char* s) { return s != nullptr ? s : ""; }

std::vector<std::string> comma_list(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    const size_t end = s.find(',', start);
    std::string item = s.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!item.empty()) out.push_back(std::move(item));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// What the library names in a spawn that this server does not do: refused
// with its key, so that the caller learns what was not honoured.
std::string refuse_key(const pmix_info_t& info, bool job) {
  return std::string("the spawn ") + (job ? "option '" : "info key '") +
         std::string(info.key, strnlen(info.key, PMIX_MAX_KEYLEN)) + "' is not served";
}

// Keys that change nothing where every process of a spawn is started as
// the job's own, or that Open MPI sends with every spawn.
bool harmless_key(const pmix_info_t& info) {
  static const char* const keys[] = {PMIX_PREFIX,         PMIX_SPAWNED,        PMIX_NOTIFY_COMPLETION,
                                     PMIX_PERSONALITY,    PMIX_REQUESTOR_IS_TOOL, PMIX_SETUP_APP_ENVARS,
                                     PMIX_FWD_STDOUT,     PMIX_FWD_STDERR,     PMIX_FWD_STDDIAG,
                                     PMIX_DISPLAY_MAP,    PMIX_SPAWN_TOOL,     PMIX_JOB_CONTINUOUS,
                                     PMIX_MAPBY,          PMIX_RANKBY,         PMIX_BINDTO,
                                     PMIX_TAG_OUTPUT,     PMIX_TIMESTAMP_OUTPUT, PMIX_MERGE_STDERR_STDOUT};
  for (const char* k : keys) {
    if (PMIX_CHECK_KEY(&info, k)) return true;
  }
  return false;
}

bool string_value(const pmix_info_t& info, std::string* out) {
  if (info.value.type != PMIX_STRING || info.value.data.string == nullptr) return false;
  *out = info.value.data.string;
  return true;
}

// Runs on the library's thread: the request is checked here as far as this
// host can, and handed on; whatever is wrong fails the call at once.
pmix_status_t on_spawn(const pmix_proc_t* proc, const pmix_info_t job_info[], size_t ninfo,
                       const pmix_app_t apps[], size_t napps, pmix_spawn_cbfunc_t cbfunc,
                       void* cbdata) {
  ActiveService a;
  PmixService::Impl* s = a.s;
  if (s == nullptr) return PMIX_ERR_NOT_AVAILABLE;
  auto refuse = [s](const std::string& why) {
    PmixService::Impl::Event m;
    m.kind = PmixService::Impl::Event::kMessage;
    m.text = "a spawn was refused: " + why;
    s->push(std::move(m));
    return PMIX_ERR_NOT_SUPPORTED;
  };
  PmixService::Impl::Event e;
  e.kind = PmixService::Impl::Event::kSpawn;
  e.spawn.parent = s->local_rank_of(proc);
  if (e.spawn.parent < 0) return PMIX_ERR_NOT_FOUND;
  for (size_t i = 0; i < ninfo; ++i) {
    if (!harmless_key(job_info[i])) return refuse(refuse_key(job_info[i], true));
  }
  if (napps == 0) return PMIX_ERR_BAD_PARAM;
  for (size_t k = 0; k < napps; ++k) {
    const pmix_app_t& app = apps[k];
    SpawnApp out;
    if (app.cmd == nullptr || app.cmd[0] == '\0') return refuse("an app without a program");
    out.argv.push_back(app.cmd);
    if (app.argv != nullptr && app.argv[0] != nullptr) {
      for (char** p = app.argv + 1; *p != nullptr; ++p) out.argv.push_back(*p);
    }
    for (char** p = app.env; p != nullptr && *p != nullptr; ++p) {
      if (strchr(*p, '=') != nullptr && **p != '=') out.env.push_back(*p);
    }
    out.wdir = text_of(app.cwd);
    out.procs = app.maxprocs;
    if (out.procs < 1) return refuse("an app of " + std::to_string(out.procs) + " processes");
    for (size_t i = 0; i < app.ninfo; ++i) {
      const pmix_info_t& info = app.info[i];
      std::string value;
      if (PMIX_CHECK_KEY(&info, PMIX_HOST) && string_value(info, &value)) {
        for (std::string& h : comma_list(value)) out.hosts.push_back(std::move(h));
      } else if (PMIX_CHECK_KEY(&info, PMIX_WDIR) && string_value(info, &value)) {
        out.wdir = value;
      } else if (!harmless_key(info)) {
        return refuse(refuse_key(info, false));
      }
    }
    if (!out.wdir.empty() && out.wdir[0] != '/') {
      return refuse("the working directory '" + out.wdir + "' is not an absolute path");
    }
    e.spawn.apps.push_back(std::move(out));
  }
  e.spawn_cb = cbfunc;
  e.cbdata = cbdata;
  s->push(std::move(e));
  return PMIX_SUCCESS;
}

}  // namespace

void serve_spawn(pmix_server_module_t* module) { module->spawn = on_spawn; }

void PmixService::spawn_answer(const SpawnAnswer& answer) {
  Impl& s = *impl_;
  auto it = s.spawns_awaited.find(answer.id);
  if (s.ended || it == s.spawns_awaited.end()) return;
  const Impl::Awaited a = it->second;
  s.spawns_awaited.erase(it);
  // zavare_run said why already.
  pmix_nspace_t nspace;
  memset(nspace, 0, sizeof nspace);
  if (answer.ok) snprintf(nspace, sizeof nspace, "%s", answer.nspace.c_str());
  if (a.spawn_cb != nullptr) a.spawn_cb(answer.ok ? PMIX_SUCCESS : PMIX_ERR_JOB_FAILED_TO_LAUNCH, nspace, a.cbdata);
}

std::string PmixService::register_spawn(const SpawnLaunch& launch,
                                        const std::vector<std::string>& host_names, int32_t host) {
  Impl& s = *impl_;
  if (!s.wait_started()) return "the PMIx server could not start (" + s.start_error_text + ")";
  NamespaceRegistration r;
  r.nspace = launch.nspace;
  // The spawn's nodes are those that run its processes, in the job's
  // order; a host that runs none registers it all the same, for its ranks
  // that connect to the spawn.
  std::vector<int32_t> used;
  for (int32_t h : launch.proc_host) {
    if (std::find(used.begin(), used.end(), h) == used.end()) used.push_back(h);
  }
  std::sort(used.begin(), used.end());
  std::vector<std::string> names;
  for (int32_t h : used) names.push_back(h >= 0 && static_cast<size_t>(h) < host_names.size() ? host_names[static_cast<size_t>(h)] : std::string());
  std::vector<int32_t> node_of;
  for (int32_t h : launch.proc_host) {
    node_of.push_back(static_cast<int32_t>(std::find(used.begin(), used.end(), h) - used.begin()));
  }
  const auto self = std::find(used.begin(), used.end(), host);
  r.map = pmix_job_map(names, self == used.end() ? -1 : static_cast<int32_t>(self - used.begin()), node_of);
  r.host = s.config.host;
  r.dir = s.dir;
  for (const PmixLocalRank& l : r.map.local) {
    r.appnum.push_back(launch.proc_app[static_cast<size_t>(l.rank)]);
  }
  r.universe = launch.universe;
  r.apps = static_cast<int32_t>(launch.apps.size());
  r.spawned = true;
  // The parent by its own namespace: the first job's, or an earlier spawn's.
  r.parent_nspace = s.config.nspace;
  r.parent_rank = launch.parent;
  {
    std::lock_guard<std::mutex> lock(s.namespaces_mutex);
    for (const auto& [name, ns] : s.spawned) {
      if (launch.parent >= ns.first && launch.parent < ns.first + ns.size) {
        r.parent_nspace = name;
        r.parent_rank = launch.parent - ns.first;
      }
    }
    s.spawned[launch.nspace] = {launch.first, static_cast<int32_t>(launch.proc_host.size())};
  }
  return register_namespace(r);
}

std::string PmixService::open_spawned(const SpawnLaunch& launch, int32_t id,
                                      std::vector<std::string>* env) {
  return impl_->open_process(launch.nspace, id - launch.first, env);
}

}  // namespace zr
