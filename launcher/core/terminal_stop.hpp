// Whether a SIGTSTP (Ctrl-Z) may stop the job, or would leave it stopped
// with nobody to resume it and the terminal held. The launcher answers as
// the kernel would for a program that left SIGTSTP alone: it stops only
// where a shell's job control can give the terminal back and continue it.
#pragma once

#include <sys/types.h>

#include <vector>

namespace zr {

// What the host knows when a SIGTSTP arrives.
struct StopFacts {
  // SIGTSTP was ignored when the launcher started: whoever started it said
  // that stops are not its to take (salloc does so for its command, and
  // srun under salloc keeps it so).
  bool ignored_at_start = false;
  // Raised by the terminal (Ctrl-Z), not sent by a process with kill(),
  // which can send SIGCONT as well.
  bool from_terminal = false;
  // The launcher's process group is orphaned: no member has a parent in
  // its session outside the group, so no shell there can continue it.
  bool group_orphaned = false;
};

enum class StopVerdict {
  kStop,              // the ranks, then the launcher; SIGCONT resumes them
  kIgnoredAtStart,    // as srun does where its SIGTSTP was ignored
  kNoJobControl,      // a Ctrl-Z to an orphaned group, as the kernel drops it
};

StopVerdict judge_stop(const StopFacts& facts);

// Why a SIGTSTP was not acted on, for --verbose: "" for kStop.
const char* stop_verdict_text(StopVerdict v);

// One process of a group, with its parent's place: parent_sid 0 when its
// parent is unknown (gone, or outside this pid namespace).
struct GroupMember {
  pid_t parent_pgid = 0;
  pid_t parent_sid = 0;
};

// The POSIX definition: orphaned unless some member's parent is in the
// same session and another group. A group with no members left (its last
// one ending) is orphaned.
bool group_orphaned(pid_t pgid, pid_t sid, const std::vector<GroupMember>& members);

}  // namespace zr
