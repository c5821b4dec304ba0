// When a SIGTSTP may stop the job: the decision from the facts the host
// gathers, and the POSIX test of an orphaned process group.
#include "terminal_stop.hpp"

#include <gtest/gtest.h>

namespace zr {
namespace {

TEST(JudgeStop, StopsOnlyWhereTheStopCanBeResumed) {
  struct Case {
    bool ignored_at_start, from_terminal, group_orphaned;
    StopVerdict want;
  };
  const Case cases[] = {
      // A shell's job, by Ctrl-Z or by kill.
      {false, true, false, StopVerdict::kStop},
      {false, false, false, StopVerdict::kStop},
      // Whoever sent it with kill() can continue it, orphaned or not.
      {false, false, true, StopVerdict::kStop},
      // Ctrl-Z where no shell could give the terminal back.
      {false, true, true, StopVerdict::kNoJobControl},
      // salloc's command: ignored, however it came.
      {true, true, false, StopVerdict::kIgnoredAtStart},
      {true, false, false, StopVerdict::kIgnoredAtStart},
      {true, true, true, StopVerdict::kIgnoredAtStart},
  };
  for (const Case& c : cases) {
    StopFacts f;
    f.ignored_at_start = c.ignored_at_start;
    f.from_terminal = c.from_terminal;
    f.group_orphaned = c.group_orphaned;
    EXPECT_EQ(judge_stop(f), c.want)
        << "ignored " << c.ignored_at_start << ", terminal " << c.from_terminal << ", orphaned "
        << c.group_orphaned;
  }
  EXPECT_STREQ(stop_verdict_text(StopVerdict::kStop), "");
}

TEST(GroupOrphaned, OnlyAParentInTheSessionAndOutsideTheGroupCanResumeIt) {
  constexpr pid_t kGroup = 100, kSession = 10;
  struct Case {
    const char* what;
    std::vector<GroupMember> members;
    bool want;
  };
  const Case cases[] = {
      {"a shell's job", {{kSession, kSession}}, false},
      {"a script that is a shell's job, and zavare_run in it",
       {{kSession, kSession}, {kGroup, kSession}},
       false},
      {"salloc's command (salloc in the shell's session)", {{50, kSession}}, false},
      {"the session leader itself, its parent in another session", {{7, 7}}, true},
      {"every parent inside the group", {{kGroup, kSession}, {kGroup, kSession}}, true},
      {"the parent unknown", {{0, 0}}, true},
      {"no member left", {}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(group_orphaned(kGroup, kSession, c.members), c.want) << c.what;
  }
}

}  // namespace
}  // namespace zr
