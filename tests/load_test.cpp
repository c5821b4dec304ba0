// Real jobs at load: a 1024-rank exchange and finalize, and a storm of
// barriers in a row at 64 ranks, both with the launcher's default options.
// Nothing may be lost: every rank's table complete, every rank's line of
// output present once, every barrier entered and released exactly once by
// every rank, the launcher's status 0, and no process left.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "job_under_test.hpp"

namespace {

using zt::JobUnderTest;

// Runs load_rank in an np-rank job with the given number of barriers and
// checks everything it leaves behind.
void run_load(int np, int barriers, int limit_s) {
  JobUnderTest::become_subreaper();
  std::vector<std::string> args = {"-n", std::to_string(np), zt::bin("tests/load_rank"),
                                   "{dir}", std::to_string(barriers)};
  const std::string zeros(2 * sizeof(uint32_t) * static_cast<size_t>(barriers), '\0');
  JobUnderTest job(args, {{"counts", zeros}});
  ASSERT_TRUE(job.wait_end(limit_s * 1000)) << job.describe();
  const double took = job.seconds_to_end();
  EXPECT_TRUE(job.left_after(500).empty()) << "processes of the job left";
  ASSERT_TRUE(WIFEXITED(job.wait_status()) && WEXITSTATUS(job.wait_status()) == 0)
      << job.describe();

  std::set<int> seen;
  std::istringstream out(job.out());
  int lines = 0;
  for (std::string line; std::getline(out, line);) {
    int rank = -1, of = -1;
    char tail[8] = "";
    if (sscanf(line.c_str(), "rank %d of %d %7s", &rank, &of, tail) == 3 && of == np &&
        strcmp(tail, "ok") == 0) {
      ++lines;
      seen.insert(rank);
    }
  }
  EXPECT_EQ(lines, np) << "a rank's line lost or doubled";
  EXPECT_EQ(static_cast<int>(seen.size()), np) << "a rank's line lost";

  if (barriers > 0) {
    std::ifstream counts(job.file("counts"), std::ios::binary);
    std::vector<uint32_t> c(2 * static_cast<size_t>(barriers));
    counts.read(reinterpret_cast<char*>(c.data()), static_cast<std::streamsize>(c.size() * 4));
    int wrong = 0;
    for (uint32_t v : c) wrong += v != static_cast<uint32_t>(np);
    EXPECT_EQ(wrong, 0) << "barrier entries or releases not counted once per rank";
  }
  printf("%d ranks, %d barriers: %.2f s\n", np, barriers, took);
}

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
constexpr bool kThreadSanitizer = __has_feature(thread_sanitizer);
#else
constexpr bool kThreadSanitizer = false;
#endif

TEST(Load, ThousandTwentyFourRanksExchangeAndFinalize) {
  if (kThreadSanitizer) GTEST_SKIP() << "1024 ThreadSanitizer processes do not fit in memory";
  run_load(1024, 0, 240);
}

TEST(Load, FiveHundredBarriersInARowAtSixtyFourRanks) { run_load(64, 500, 240); }

}  // namespace
