#include "leftover_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zt {

namespace {

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

bool holds_something(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  bool some = false;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") some = true;
  }
  closedir(d);
  return some;
}

// Nobody holds its lock: its host server is gone.
bool abandoned(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return free;
}

void scan(const std::string& base, time_t since, std::vector<std::string>* out) {
  DIR* d = opendir(base.c_str());
  if (d == nullptr) return;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    const std::string path = base + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || st.st_ctime < since) continue;
    if (starts_with(name, "vader_segment.") && base == "/dev/shm") {
      out->push_back(path);
    } else if ((starts_with(name, "zavare-shm.") || starts_with(name, "zavare-pmix.")) && S_ISDIR(st.st_mode) &&
               abandoned(path) && holds_something(path)) {
      out->push_back(path + "/");
    }
  }
  closedir(d);
}

}  // namespace

std::vector<std::string> leftover_files(time_t since) {
  std::vector<std::string> out;
  scan("/dev/shm", since, &out);
  const char* tmpdir = getenv("TMPDIR");
  const std::string temp = tmpdir != nullptr && tmpdir[0] == '/' ? tmpdir : "/tmp";
  scan(temp, since, &out);
  if (temp != "/tmp") scan("/tmp", since, &out);
  return out;
}

}  // namespace zt
