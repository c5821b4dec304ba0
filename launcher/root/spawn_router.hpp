// zavare_run's side of spawn: a rank's request is placed (core/spawn_plan),
// told to every serving host (SPAWN_LAUNCH: register the namespace, check
// the programs), started everywhere once every host is ready (SPAWN_GO),
// and answered to the host that asked (SPAWN_ANSWER). A spawn that cannot
// be served is answered with why, and nothing of it starts anywhere.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "spawn_plan.hpp"

namespace zr {

class SpawnRouter {
 public:
  struct Hooks {
    std::function<void(const SpawnLaunch&)> launch;  // to every serving host
    std::function<void(const SpawnGo&)> go;          // to every serving host
    std::function<void(const SpawnAnswer&)> answer;  // to answer.host
    // The spawn's processes join the job (their ids are taken), before
    // any host hears of them; and they never start, when it failed.
    std::function<void(const SpawnLaunch&)> joined;
    std::function<void(const SpawnLaunch&)> abandoned;
    std::function<void(const std::string&)> say;     // a line for the user
    // A spawn that was asked for could not be served (answered already).
    std::function<void(int32_t parent)> failed;
  };

  SpawnRouter(SpawnPlacer placer, SpawnBook book, Hooks hooks);

  void request(SpawnRequest request);
  void started(const SpawnStarted& started);
  void host_lost(int32_t host);
  // A spawned process ended: its slot is free for the next spawn.
  void process_ended(int32_t id);
  // The job is ending: requests are answered with that.
  void stop() { stopped_ = true; }

  const SpawnBook& book() const { return book_; }

 private:
  SpawnPlacer placer_;
  SpawnBook book_;
  Hooks hooks_;
  std::map<int32_t, int32_t> host_of_;  // spawned process id -> serving host
  std::map<int32_t, SpawnLaunch> pending_;  // spawns awaiting their hosts
  bool stopped_ = false;
};

}  // namespace zr
