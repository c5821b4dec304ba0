#include "stop_facts.hpp"

#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "whole_file.hpp"

namespace zr {

namespace {

struct StatPlace {
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
};

// Fields 4 to 6 of /proc/<pid>/stat, read after the command name's closing
// parenthesis (the name itself may hold blanks and parentheses).
bool read_place(pid_t pid, StatPlace* out) {
  std::string text, error;
  if (!read_whole_file("/proc/" + std::to_string(pid) + "/stat", &text, &error)) return false;
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  const char* p = text.c_str() + close + 1;
  char state = 0;
  long ppid = 0, pgrp = 0, session = 0;
  if (sscanf(p, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session) != 4) return false;
  out->ppid = static_cast<pid_t>(ppid);
  out->pgrp = static_cast<pid_t>(pgrp);
  out->session = static_cast<pid_t>(session);
  return true;
}

std::vector<GroupMember> members_of(pid_t pgid) {
  std::vector<GroupMember> members;
  DIR* proc = opendir("/proc");  // close-on-exec: glibc opens it so
  if (proc == nullptr) return members;
  while (const dirent* e = readdir(proc)) {
    char* end = nullptr;
    const long pid = strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    StatPlace self;
    if (!read_place(static_cast<pid_t>(pid), &self) || self.pgrp != pgid) continue;
    GroupMember m;
    StatPlace parent;
    if (self.ppid > 0 && read_place(self.ppid, &parent)) {
      m.parent_pgid = parent.pgrp;
      m.parent_sid = parent.session;
    }
    members.push_back(m);
  }
  closedir(proc);
  return members;
}

}  // namespace

StopFactsHere::StopFactsHere() {
  struct sigaction now;
  ignored_at_start_ = sigaction(SIGTSTP, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
}

StopFacts StopFactsHere::facts(bool from_terminal) const {
  StopFacts f;
  f.ignored_at_start = ignored_at_start_;
  f.from_terminal = from_terminal;
  if (from_terminal && !ignored_at_start_) {
    const pid_t pgid = getpgrp();
    f.group_orphaned = group_orphaned(pgid, getsid(0), members_of(pgid));
  }
  return f;
}

}  // namespace zr
