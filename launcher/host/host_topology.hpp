// This host's topology, read at most once per host server and shared by
// its two users: the binding, on the event loop, and the PMIx server
// library, on the thread that starts it, which passes it on to the ranks
// so that they need not read it again. Whoever asks first reads it; one
// asking meanwhile waits for that reading rather than making another.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace zr {

class HostTopology {
 public:
  // With `caches`, the data caches are read too (binding to them, or a
  // topology for the ranks, who would see them in their own); without,
  // the reading costs less.
  explicit HostTopology(bool caches);
  ~HostTopology();
  HostTopology(const HostTopology&) = delete;
  HostTopology& operator=(const HostTopology&) = delete;

  // Whether this build reads topologies (it was built with hwloc).
  static bool available();

  // Reads the topology the first time; "" or why it could not be read,
  // the same answer every time.
  std::string load();
  // After a load that succeeded: hwloc's topology (hwloc_topology_t),
  // read-only from here on, which any thread may read. Else nullptr.
  void* hwloc() const { return handle_; }
  // False when hwloc was handed another topology (HWLOC_XMLFILE,
  // HWLOC_SYNTHETIC): its CPUs need not exist here.
  bool this_system() const { return this_system_; }
  // What read it, as libraries that take a topology name it: "hwloc:" and
  // hwloc's version.
  std::string made_by() const;

 private:
  const bool caches_;
  std::mutex mutex_;
  bool tried_ = false;   // under mutex_
  std::string error_;    // under mutex_
  void* handle_ = nullptr;
  bool this_system_ = true;
};

}  // namespace zr
