// The job's side of spawn, pure: where the new processes go, which ids
// they take, and when a spawn is complete.
//
// Every process of the job has one id: the first job's ranks are 0..N-1,
// and each spawn takes the next ids in turn, one per new process. Frames,
// the rules of the job's end and the output all speak of processes by this
// id; the id's namespace and rank in it are only for the library and the
// user.
//
// Placement, as Hydra places: each process of the spawn goes to the first
// of the job's hosts (the hosts that run its ranks, in order) with a free
// slot, a slot being one of the host's in the host list (this host: one
// per CPU the launcher may use, or the job's ranks if more) less those the
// job's processes that still run hold; when no host has one, round robin
// over the hosts, continuing from where the last spawn left off. An app
// that names hosts (the `host` info key) is placed over those alone.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "host_list.hpp"

namespace zr {

struct SpawnApp {
  std::vector<std::string> argv;  // argv[0] is the program
  std::vector<std::string> env;   // NAME=VALUE, after the job's
  std::string wdir;               // empty: the job's
  int32_t procs = 1;
  std::vector<std::string> hosts;  // empty: any of the job's
};

// A rank asked for a spawn (host is the serving host it came from, set by
// the job; id the host's own number for it, given back).
struct SpawnRequest {
  int32_t host = 0;
  uint32_t id = 0;
  int32_t parent = 0;  // the asking process's id
  std::vector<SpawnApp> apps;
};

struct SpawnAnswer {
  int32_t host = 0;
  uint32_t id = 0;
  bool ok = false;
  std::string nspace;  // when ok
  std::string error;   // when not: why, lower case
};

// What every serving host is told of a spawn: it registers the namespace
// and starts the processes placed on it.
struct SpawnLaunch {
  int32_t spawn = 0;   // 1 for the first spawn of the job
  std::string nspace;
  int32_t first = 0;   // the id of its rank 0
  int32_t parent = 0;  // the id of the process that asked
  int32_t universe = 0;
  std::vector<SpawnApp> apps;
  std::vector<int32_t> proc_app;   // per rank of the spawn
  std::vector<int32_t> proc_host;  // per rank: the serving host
};

// A host registered a spawn and started its processes there (or not).
struct SpawnStarted {
  int32_t spawn = 0;
  int32_t host = 0;  // set by the job
  bool ok = true;
  std::string error;
};

// Every host registered the spawn and found its programs: start them.
struct SpawnGo {
  int32_t spawn = 0;
};

struct SpawnHost {
  std::string name;
  int32_t slots = 1;
  int32_t used = 0;
};

// Every serving host of the job (by index, named serving_names[s]) with
// its slots and the ranks it runs: the host list's slots of each placed
// host (placed_names, by rank_host) added up on the serving host that runs
// its ranks; a host the list gives no slots (no host list) has `cpus`;
// never fewer than its ranks. A host of the list that runs no rank serves
// no spawn.
std::vector<SpawnHost> spawn_hosts(const std::vector<std::string>& serving_names,
                                   const std::vector<HostSlots>& host_list,
                                   const std::vector<std::string>& placed_names,
                                   const std::vector<int>& rank_host,
                                   const std::vector<int32_t>& serving_of_rank, int32_t cpus);

class SpawnPlacer {
 public:
  explicit SpawnPlacer(std::vector<SpawnHost> hosts);
  // The serving host of every process the apps ask for, in order; empty
  // when a name is none of the job's hosts, or nothing is asked (*error).
  std::vector<int32_t> place(const std::vector<SpawnApp>& apps, std::string* error);
  // A process on `host` ended: its slot is free again.
  void ended(int32_t host);
  // What MPI_UNIVERSE_SIZE says: every slot of the job's hosts.
  int32_t universe() const;

 private:
  std::vector<SpawnHost> hosts_;
  size_t next_ = 0;  // where round robin goes on
};

// The spawns of one job: their ids and namespaces, and those under way.
class SpawnBook {
 public:
  SpawnBook(std::string world_nspace, int32_t world_size, int32_t hosts);

  // Takes the next ids for `procs` processes: the launch every host is sent.
  SpawnLaunch begin(const SpawnRequest& request, std::vector<SpawnApp> apps,
                    std::vector<int32_t> proc_app, std::vector<int32_t> proc_host,
                    int32_t universe);
  // A host's news; the answer once every host registered it (then *go is
  // the spawn, whose processes may start everywhere), or at the first that
  // could not.
  std::vector<SpawnAnswer> started(const SpawnStarted& s, int32_t* go);
  // A host is gone: the spawns that await it fail.
  std::vector<SpawnAnswer> host_lost(int32_t host);

  // "rank 2 of spawn 1" for a spawned process, "rank 2" for the first job's.
  std::string name(int32_t id) const;
  // The spawn a process belongs to (0: the first job) and its rank there.
  int32_t spawn_of(int32_t id) const;
  int32_t rank_in_spawn(int32_t id) const;
  int32_t processes() const { return next_id_; }
  int32_t spawns() const { return static_cast<int32_t>(spawns_.size()); }
  // The ids of a spawn's processes.
  std::pair<int32_t, int32_t> ids_of(int32_t spawn) const;
  const std::string& nspace_of(int32_t spawn) const { return spawns_[static_cast<size_t>(spawn - 1)].nspace; }
  int32_t parent_of(int32_t spawn) const { return spawns_[static_cast<size_t>(spawn - 1)].parent; }
  int32_t app_of(int32_t id) const;

 private:
  struct Spawn {
    std::string nspace;
    int32_t first = 0;
    int32_t size = 0;
    int32_t host = 0;  // who asked, and its number for it
    uint32_t id = 0;
    std::set<int32_t> awaited;
    bool answered = false;
    int32_t parent = 0;
    std::vector<int32_t> proc_app;
  };

  std::string world_nspace_;
  int32_t world_size_;
  int32_t hosts_;
  int32_t next_id_;
  std::vector<Spawn> spawns_;  // spawn k at k - 1
};

}  // namespace zr
