// The processes of a spawn on this host: the namespace is registered with
// the host's PMIx server first, and every program checked, on every host,
// before any process of the spawn starts anywhere; so that a spawn that
// cannot be served fails its call and leaves nothing half-started. They
// then start as ranks do (own session, output and tags, the job's
// environment and -x) and are ended with them.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "host_server.hpp"

namespace zr {

namespace {

// What execvp would run for `program` with this PATH, from `dir`: empty
// when there is one, else why not.
std::string program_problem(const std::string& program, const std::string& path,
                            const std::string& dir) {
  auto usable = [](const std::string& p) { return access(p.c_str(), X_OK) == 0; };
  if (program.find('/') != std::string::npos) {
    const std::string full = program[0] == '/' || dir.empty() ? program : dir + "/" + program;
    if (usable(full)) return {};
    return "cannot run '" + program + "': " + strerror(errno);
  }
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = path.find(':', start);
    std::string d = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (d.empty()) d = ".";
    if (usable(d + "/" + program)) return {};
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "cannot run '" + program + "': not found in PATH";
}

// Open MPI hands its spawn the parent's own settings. Those the parent's
// host server made for its host (the private directories for shared
// memory) would point the new processes at another host server's files,
// where their names collide with that host's processes: this host's own
// are set for them instead. A directory the user chose stays.
bool set_by_a_host_server(const std::string& assignment) {
  const size_t eq = assignment.find('=');
  if (eq == std::string::npos) return false;
  const std::string name = assignment.substr(0, eq);
  if (name.compare(0, 9, "OMPI_MCA_") != 0 || name.find("backing_directory") == std::string::npos) return false;
  return assignment.find("/zavare-shm.", eq) != std::string::npos ||
         assignment.find("/zavare-pmix.", eq) != std::string::npos;
}

std::string variable(const std::vector<std::string>& env, const std::string& name) {
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (it->size() > name.size() && (*it)[name.size()] == '=' && it->compare(0, name.size(), name) == 0) {
      return it->substr(name.size() + 1);
    }
  }
  return {};
}

}  // namespace

std::string HostServer::spawned_tag(int32_t id) const {
  for (const SpawnLaunch& l : spawns_) {
    const auto n = static_cast<int32_t>(l.proc_host.size());
    if (id >= l.first && id < l.first + n) {
      return std::to_string(l.spawn) + "." + std::to_string(id - l.first);
    }
  }
  return {};
}

bool HostServer::spawn_launch(const SpawnLaunch& launch) {
  if (pmix_ == nullptr) return false;
  SpawnStarted st;
  st.spawn = launch.spawn;
  if (static_cast<size_t>(launch.spawn) != spawns_.size() + 1) {
    st.ok = false;
    st.error = "spawn " + std::to_string(launch.spawn) + " came out of turn";
    up_.spawn_started(config_.host, st);
    return true;
  }
  spawns_.push_back(launch);
  std::string why;
  if (ending_) why = "the job is ending";
  if (why.empty()) why = pmix_->register_spawn(launch, config_.launch.host_names, self_);
  for (size_t k = 0; why.empty() && k < launch.proc_host.size(); ++k) {
    if (launch.proc_host[k] != self_) continue;
    const SpawnApp& app = launch.apps[static_cast<size_t>(launch.proc_app[k])];
    std::string path = variable(app.env, "PATH");
    if (path.empty()) path = variable(config_.launch.env, "PATH");
    if (path.empty()) path = variable(config_.base_env, "PATH");
    const std::string& dir = app.wdir.empty() ? config_.launch.working_dir : app.wdir;
    if (!dir.empty() && access(dir.c_str(), X_OK) != 0) {
      why = "cannot enter the working directory '" + dir + "': " + strerror(errno);
    } else {
      why = program_problem(app.argv[0], path, dir);
    }
  }
  if (!why.empty()) {
    st.ok = false;
    st.error = why + (config_.host_name.empty() ? "" : " on " + config_.host_name);
  }
  up_.spawn_started(config_.host, st);
  return true;
}

bool HostServer::spawn_go(const SpawnGo& go) {
  if (pmix_ == nullptr) return false;
  if (go.spawn < 1 || static_cast<size_t>(go.spawn) > spawns_.size() || ending_) return true;
  const SpawnLaunch& launch = spawns_[static_cast<size_t>(go.spawn - 1)];
  RanksStarted batch;
  for (size_t k = 0; k < launch.proc_host.size(); ++k) {
    if (launch.proc_host[k] != self_) continue;
    const int32_t id = launch.first + static_cast<int32_t>(k);
    const char* failed = "fork";
    const pid_t pid = start_spawned(launch, id, &failed);
    if (pid < 0) {
      const int err = errno;
      if (!batch.ranks.empty()) up_.ranks_started(batch.ranks);
      batch.ranks.clear();
      up_.rank_failed(id, std::string("could not be started: ") + failed + ": " + strerror(err));
      break;
    }
    batch.ranks.push_back({id, static_cast<int32_t>(pid)});
  }
  if (!batch.ranks.empty()) up_.ranks_started(batch.ranks);
  return true;
}

pid_t HostServer::start_spawned(const SpawnLaunch& launch, int32_t id, const char** failed_call) {
  const auto k = static_cast<size_t>(id - launch.first);
  const SpawnApp& app = launch.apps[static_cast<size_t>(launch.proc_app[k])];
  std::vector<std::string> own;
  for (const std::string& e : app.env) {
    if (!set_by_a_host_server(e)) own.push_back(e);
  }
  Variables passed = passed_;
  append_assignments(own, &passed);
  std::vector<std::string> env = with_variables(config_.base_env, passed);
  const std::string why = pmix_->open_spawned(launch, id, &env);
  if (!why.empty()) {
    *failed_call = "PMIx_server_setup_fork";
    errno = EINVAL;
    return -1;
  }
  const std::string& wdir = app.wdir.empty() ? config_.launch.working_dir : app.wdir;
  int child[2];
  if (output_->open(id, child, failed_call) != 0) return -1;
  const pid_t pid = ranks_->start(id, app.argv, env, child[0], child[1], -1,
                                  wdir.empty() ? nullptr : wdir.c_str());
  const int err = errno;
  output_->spawned(id);
  errno = err;
  if (pid < 0) *failed_call = "fork";
  return pid;
}

bool HostServer::spawn_answer(const SpawnAnswer& answer) {
  if (pmix_ == nullptr) return false;
  pmix_->spawn_answer(answer);
  return true;
}

}  // namespace zr
