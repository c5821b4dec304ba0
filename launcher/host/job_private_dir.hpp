// A directory of one job on this host, for the files the job's ranks and
// its PMIx server share: private to this user (mode 0700), named
// `<base>/<prefix>.<pid>.XXXXXX`, and removed with all it holds when the
// object goes, however the job ended.
//
// A maker killed outright (SIGKILL leaves it no time to remove anything)
// has its directory removed all the same, by a janitor: a shell started
// in a session of its own with the directory's name, which waits for the
// end of a socket only the maker holds open, then removes it. Should the
// janitor die too, the directory is left unlocked -- its maker holds a
// lock on it for as long as it lives -- and the next job here with the
// same prefix removes it. The lock tells a live maker in another pid
// namespace, where its pid means nothing; the pid, one of an earlier
// version that took no lock. The janitor is told it has nothing to do only
// when the directory is gone; when a file appeared while it was removed,
// the janitor removes the rest. Before the directory, a janitor that was
// not told removes the paths listed in janitor_list(): what the job's
// processes registered for removal elsewhere (see
// host/registered_cleanup.hpp).
#pragma once

#include <string>

namespace zr {

class JobPrivateDir {
 public:
  // Removes abandoned directories of `prefix` under `base`, then makes
  // this one; error() says why not when it could not be made.
  JobPrivateDir(const std::string& base, const std::string& prefix);
  ~JobPrivateDir();
  JobPrivateDir(const JobPrivateDir&) = delete;
  JobPrivateDir& operator=(const JobPrivateDir&) = delete;

  // Empty when it could not be made.
  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }
  // The file inside it whose records (core/cleanup_registry.hpp,
  // janitor_records) the janitor removes; empty without a directory.
  std::string janitor_list() const { return janitor_list_in(path_); }
  static std::string janitor_list_in(const std::string& dir) {
    return dir.empty() ? std::string() : dir + "/.registered-cleanup";
  }

  // Removes the directories of `prefix` under `base` that no live maker
  // holds, and that belong to this user.
  static void remove_abandoned(const std::string& base, const std::string& prefix);

 private:
  void start_janitor();

  std::string path_;
  std::string error_;
  int lock_fd_ = -1;
  int janitor_fd_ = -1;  // its end closes with this process
};

// Where such directories go: $TMPDIR when it is an absolute path, else /tmp.
std::string job_temp_base();

}  // namespace zr
