// The ranks' output as the user of zavare_run sees it.
#include <string>

#include <gtest/gtest.h>

#include "launcher_run.hpp"

namespace e2e {
namespace {

constexpr int kJobMs = 30000;

TEST(RankOutputThroughTheLauncher, ARanksLastWordsComeBeforeTheNewsOfItsEnd) {
  // Unfinished lines, written just before exiting, on both streams.
  LauncherRun run({"-n", "1", "--timeout", "30", "/bin/sh", "-c",
                   "printf 'to stdout'; printf 'to stderr' >&2; exit 4"});
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 4) << run.describe();
  EXPECT_EQ(run.out(), "to stdout");
  const size_t words = run.err().find("to stderr");
  const size_t news = run.err().find("exited with status 4 before finalizing");
  ASSERT_NE(words, std::string::npos) << run.describe();
  ASSERT_NE(news, std::string::npos) << run.describe();
  EXPECT_LT(words, news) << run.describe();
}

}  // namespace
}  // namespace e2e
