#include "terminal_stop.hpp"

namespace zr {

StopVerdict judge_stop(const StopFacts& facts) {
  if (facts.ignored_at_start) return StopVerdict::kIgnoredAtStart;
  // A process that sent it knows the job is stopped and can continue it.
  if (facts.from_terminal && facts.group_orphaned) return StopVerdict::kNoJobControl;
  return StopVerdict::kStop;
}

const char* stop_verdict_text(StopVerdict v) {
  switch (v) {
    case StopVerdict::kStop:
      return "";
    case StopVerdict::kIgnoredAtStart:
      return "SIGTSTP ignored: it was ignored when zavare_run started (as salloc starts its command)";
    case StopVerdict::kNoJobControl:
      return "Ctrl-Z ignored: no shell's job control could resume zavare_run (its process group is "
             "orphaned)";
  }
  return "";
}

bool group_orphaned(pid_t pgid, pid_t sid, const std::vector<GroupMember>& members) {
  for (const GroupMember& m : members) {
    if (m.parent_sid != 0 && m.parent_sid == sid && m.parent_pgid != pgid) return false;
  }
  return true;
}

}  // namespace zr
