// The ranks' output as the user of zavare_run sees it.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher_run.hpp"

namespace e2e {
namespace {

constexpr int kJobMs = 30000;

TEST(RankOutputThroughTheLauncher, ARanksLastWordsComeBeforeTheNewsOfItsEnd) {
  // Unfinished lines, written just before exiting, on both streams; the
  // launcher's message about it starts on a line of its own.
  LauncherRun run({"-n", "1", "--timeout", "30", "/bin/sh", "-c",
                   "printf 'to stdout'; printf 'to stderr' >&2; exit 4"});
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 4) << run.describe();
  EXPECT_EQ(run.out(), "to stdout");
  const size_t words = run.err().find("to stderr\n");
  const size_t news = run.err().find("exited with status 4 before finalizing");
  ASSERT_NE(words, std::string::npos) << run.describe();
  ASSERT_NE(news, std::string::npos) << run.describe();
  EXPECT_LT(words, news) << run.describe();
}

TEST(RankOutputThroughTheLauncher, ARankHoldsOnlyItsThreeStandardStreams) {
  // Nothing of the launcher's (listener, connections, other ranks' pipes)
  // may reach a rank; its output and error are two pipes of its own.
  LauncherRun run({"-n", "1", "--timeout", "30", "/bin/sh", "-c",
                   "ls -l /proc/$$/fd | tail -n +2 | awk '{print $9, $11}'"});
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  std::istringstream lines(run.out());
  std::vector<std::string> fds, targets;
  for (std::string fd, target; lines >> fd >> target;) {
    fds.push_back(fd);
    targets.push_back(target);
  }
  ASSERT_EQ(fds, (std::vector<std::string>{"0", "1", "2"})) << run.describe();
  EXPECT_EQ(targets[0], "/dev/null");
  EXPECT_EQ(targets[1].rfind("pipe:", 0), 0u) << targets[1];
  EXPECT_EQ(targets[2].rfind("pipe:", 0), 0u) << targets[2];
  EXPECT_NE(targets[1], targets[2]);
}

}  // namespace
}  // namespace e2e
