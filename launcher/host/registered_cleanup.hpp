// The paths a job's processes registered for removal (see
// core/cleanup_registry.hpp), kept for the host server, which removes
// them when it ends, and written down in its private directory for its
// janitor, which removes them if the host server is killed outright.
// Called from the PMIx library's thread and the event loop alike.
#pragma once

#include <stdint.h>

#include <mutex>
#include <string>

#include "cleanup_registry.hpp"

namespace zr {

class RegisteredCleanup {
 public:
  // Empty, or why the request was refused. `janitor_list` is the file
  // the janitor reads (JobPrivateDir::janitor_list()).
  std::string add(int32_t rank, const CleanupRequest& request, const std::string& janitor_list);
  // Removes everything registered, once.
  void remove_all();

 private:
  std::mutex mutex_;
  CleanupRegistry registry_;
  bool removed_ = false;
};

// Removes what `e` names, as this user, never through a symbolic link;
// for tests.
void remove_registered(const CleanupEntry& e);

}  // namespace zr
