#include "spawn_plan.hpp"

#include <algorithm>
#include <utility>

namespace zr {

std::vector<SpawnHost> spawn_hosts(const std::vector<std::string>& serving_names,
                                   const std::vector<HostSlots>& host_list,
                                   const std::vector<std::string>& placed_names,
                                   const std::vector<int>& rank_host,
                                   const std::vector<int32_t>& serving_of_rank, int32_t cpus) {
  std::vector<SpawnHost> out(serving_names.size());
  for (size_t s = 0; s < out.size(); ++s) {
    out[s].name = serving_names[s];
    out[s].slots = 0;
  }
  std::vector<int32_t> serving_of_host(placed_names.size(), -1);
  for (size_t r = 0; r < rank_host.size() && r < serving_of_rank.size(); ++r) {
    const auto h = static_cast<size_t>(rank_host[r]);
    const int32_t s = serving_of_rank[r];
    if (h >= serving_of_host.size() || s < 0 || static_cast<size_t>(s) >= out.size()) continue;
    serving_of_host[h] = s;
    ++out[static_cast<size_t>(s)].used;
  }
  for (const HostSlots& hs : host_list) {
    for (size_t h = 0; h < serving_of_host.size(); ++h) {
      if (placed_names[h] == hs.host && serving_of_host[h] >= 0) {
        out[static_cast<size_t>(serving_of_host[h])].slots += hs.slots;
      }
    }
  }
  for (SpawnHost& h : out) {
    if (h.slots == 0) h.slots = std::max<int32_t>(cpus, 1);
    if (h.slots < h.used) h.slots = h.used;
  }
  return out;
}

SpawnPlacer::SpawnPlacer(std::vector<SpawnHost> hosts) : hosts_(std::move(hosts)) {}

std::vector<int32_t> SpawnPlacer::place(const std::vector<SpawnApp>& apps, std::string* error) {
  std::vector<int32_t> out;
  error->clear();
  if (hosts_.empty()) {
    *error = "the job has no host to spawn on";
    return out;
  }
  for (const SpawnApp& app : apps) {
    if (app.procs < 1) {
      *error = "a spawn asked for " + std::to_string(app.procs) + " processes";
      return {};
    }
    std::vector<size_t> allowed;
    for (const std::string& name : app.hosts) {
      size_t h = 0;
      while (h < hosts_.size() && hosts_[h].name != name) ++h;
      if (h == hosts_.size()) {
        *error = "the host '" + name + "' is not one of the job's hosts";
        return {};
      }
      if (std::find(allowed.begin(), allowed.end(), h) == allowed.end()) allowed.push_back(h);
    }
    if (allowed.empty()) {
      for (size_t h = 0; h < hosts_.size(); ++h) allowed.push_back(h);
    }
    std::sort(allowed.begin(), allowed.end());
    for (int32_t k = 0; k < app.procs; ++k) {
      size_t pick = hosts_.size();
      for (size_t h : allowed) {
        if (hosts_[h].used < hosts_[h].slots) {
          pick = h;
          break;
        }
      }
      if (pick == hosts_.size()) {
        // Round robin over the allowed hosts, from where the last one left.
        size_t i = 0;
        while (i < allowed.size() && allowed[i] < next_) ++i;
        pick = allowed[i == allowed.size() ? 0 : i];
        next_ = pick + 1;
      }
      ++hosts_[pick].used;
      out.push_back(static_cast<int32_t>(pick));
    }
  }
  if (out.empty()) *error = "a spawn asked for no process";
  return out;
}

void SpawnPlacer::ended(int32_t host) {
  if (host >= 0 && static_cast<size_t>(host) < hosts_.size() && hosts_[static_cast<size_t>(host)].used > 0) {
    --hosts_[static_cast<size_t>(host)].used;
  }
}

int32_t SpawnPlacer::universe() const {
  int64_t n = 0;
  for (const SpawnHost& h : hosts_) n += h.slots;
  return static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX));
}

SpawnBook::SpawnBook(std::string world_nspace, int32_t world_size, int32_t hosts)
    : world_nspace_(std::move(world_nspace)), world_size_(world_size), hosts_(hosts),
      next_id_(world_size) {}

SpawnLaunch SpawnBook::begin(const SpawnRequest& request, std::vector<SpawnApp> apps,
                             std::vector<int32_t> proc_app, std::vector<int32_t> proc_host,
                             int32_t universe) {
  Spawn s;
  s.nspace = world_nspace_ + ".spawn" + std::to_string(spawns_.size() + 1);
  s.first = next_id_;
  s.size = static_cast<int32_t>(proc_host.size());
  s.host = request.host;
  s.id = request.id;
  s.parent = request.parent;
  s.proc_app = proc_app;
  for (int32_t h = 0; h < hosts_; ++h) s.awaited.insert(h);
  next_id_ += s.size;
  SpawnLaunch l;
  l.spawn = static_cast<int32_t>(spawns_.size() + 1);
  l.nspace = s.nspace;
  l.first = s.first;
  l.parent = request.parent;
  l.universe = universe;
  l.apps = std::move(apps);
  l.proc_app = std::move(proc_app);
  l.proc_host = std::move(proc_host);
  spawns_.push_back(std::move(s));
  return l;
}

std::vector<SpawnAnswer> SpawnBook::started(const SpawnStarted& st, int32_t* go) {
  *go = 0;
  std::vector<SpawnAnswer> out;
  if (st.spawn < 1 || st.spawn > spawns()) return out;
  Spawn& s = spawns_[static_cast<size_t>(st.spawn - 1)];
  if (s.answered || s.awaited.erase(st.host) == 0) return out;
  SpawnAnswer a;
  a.host = s.host;
  a.id = s.id;
  if (!st.ok) {
    s.answered = true;
    a.error = st.error;
    out.push_back(std::move(a));
  } else if (s.awaited.empty()) {
    s.answered = true;
    *go = st.spawn;
    a.ok = true;
    a.nspace = s.nspace;
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<SpawnAnswer> SpawnBook::host_lost(int32_t host) {
  std::vector<SpawnAnswer> out;
  for (size_t k = 0; k < spawns_.size(); ++k) {
    Spawn& s = spawns_[k];
    if (s.answered || s.awaited.count(host) == 0) continue;
    s.answered = true;
    SpawnAnswer a;
    a.host = s.host;
    a.id = s.id;
    a.error = "a host of the spawn was lost";
    out.push_back(std::move(a));
  }
  return out;
}

int32_t SpawnBook::spawn_of(int32_t id) const {
  if (id < world_size_) return 0;
  for (size_t k = 0; k < spawns_.size(); ++k) {
    if (id >= spawns_[k].first && id < spawns_[k].first + spawns_[k].size) return static_cast<int32_t>(k + 1);
  }
  return -1;
}

int32_t SpawnBook::rank_in_spawn(int32_t id) const {
  const int32_t k = spawn_of(id);
  if (k <= 0) return id;
  return id - spawns_[static_cast<size_t>(k - 1)].first;
}

std::pair<int32_t, int32_t> SpawnBook::ids_of(int32_t spawn) const {
  if (spawn < 1 || spawn > spawns()) return {0, 0};
  const Spawn& s = spawns_[static_cast<size_t>(spawn - 1)];
  return {s.first, s.first + s.size};
}

int32_t SpawnBook::app_of(int32_t id) const {
  const int32_t k = spawn_of(id);
  if (k <= 0) return 0;
  const Spawn& s = spawns_[static_cast<size_t>(k - 1)];
  const auto i = static_cast<size_t>(id - s.first);
  return i < s.proc_app.size() ? s.proc_app[i] : 0;
}

std::string SpawnBook::name(int32_t id) const {
  const int32_t k = spawn_of(id);
  if (k <= 0) return "rank " + std::to_string(id);
  return "rank " + std::to_string(rank_in_spawn(id)) + " of spawn " + std::to_string(k);
}

}  // namespace zr
