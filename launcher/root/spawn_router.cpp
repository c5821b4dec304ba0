/*
 * Takes a spawn from placement through launch to its answer, acting on the outside through hooks.
 * request places the processes and keeps the launch in pending_ until started or host_lost settles
 * it. host_of_ remembers where each process was placed, so that process_ended can give its slot
 * back.
 */
#include "spawn_router.hpp"

#include <utility>

namespace zr {

SpawnRouter::SpawnRouter(SpawnPlacer placer, SpawnBook book, Hooks hooks)
    : placer_(std::move(placer)), book_(std::move(book)), hooks_(std::move(hooks)) {}

void SpawnRouter::request(SpawnRequest request) {
  SpawnAnswer refused;
  refused.host = request.host;
  refused.id = request.id;
  if (stopped_) {
    refused.error = "the job is ending";
    hooks_.answer(refused);
    return;
  }
  std::string error;
  std::vector<int32_t> hosts = placer_.place(request.apps, &error);
  // An empty placement means failure; the book, host_of_ and pending_ are still untouched, so
  // there is nothing to undo in them.
  if (hosts.empty()) {
    refused.error = error;
    hooks_.say("zavare_run: a spawn from " + book_.name(request.parent) + " failed: " + error);
    hooks_.answer(refused);
    hooks_.failed(request.parent);
    return;
  }
  // One app index per process: procs of 2 and 1 give 0, 0, 1.
  std::vector<int32_t> apps;
  for (size_t k = 0; k < request.apps.size(); ++k) {
    for (int32_t i = 0; i < request.apps[k].procs; ++i) apps.push_back(static_cast<int32_t>(k));
  }
  std::vector<SpawnApp> launched = request.apps;
  const SpawnLaunch launch = book_.begin(request, std::move(launched), std::move(apps), hosts, placer_.universe());
  // Ids follow the order of hosts: first 8 with hosts 0, 1 puts 8 on 0 and 9 on 1.
  for (size_t i = 0; i < hosts.size(); ++i) host_of_[launch.first + static_cast<int32_t>(i)] = hosts[i];
  pending_[launch.spawn] = launch;
  hooks_.joined(launch);
  hooks_.launch(launch);
}

void SpawnRouter::started(const SpawnStarted& started) {
  int32_t go = 0;
  for (const SpawnAnswer& a : book_.started(started, &go)) {
    if (!a.ok) {
      hooks_.say("zavare_run: spawn " + std::to_string(started.spawn) + " failed: " + a.error);
      // Its processes never start: their slots are free again.
      const auto [first, end] = book_.ids_of(started.spawn);
      for (int32_t id = first; id < end; ++id) process_ended(id);
    }
    auto it = pending_.find(started.spawn);
    if (go > 0) hooks_.go(SpawnGo{go});
    if (!a.ok && it != pending_.end()) hooks_.abandoned(it->second);
    // Copied before the erase destroys the launch; -1 when the spawn is no longer pending.
    const int32_t parent = it != pending_.end() ? it->second.parent : -1;
    if (it != pending_.end()) pending_.erase(it);
    hooks_.answer(a);
    if (!a.ok) hooks_.failed(parent);
  }
}

void SpawnRouter::host_lost(int32_t host) {
  for (const SpawnAnswer& a : book_.host_lost(host)) hooks_.answer(a);
  // Every spawn under way awaited every host: none of them starts now.
  for (auto& [k, launch] : pending_) hooks_.abandoned(launch);
  pending_.clear();
}

void SpawnRouter::process_ended(int32_t id) {
  auto it = host_of_.find(id);
  // An unknown or already ended id is ignored, so one process never frees its slot twice.
  if (it == host_of_.end()) return;
  placer_.ended(it->second);
  host_of_.erase(it);
}

}  // namespace zr
