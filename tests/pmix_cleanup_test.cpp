// Paths a PMIx client registers for removal (tests/pmix_cleanup_rank.c),
// outside the job's private directories, are gone however the job ended:
// after a finalize, an abort, a rank killed, Ctrl-C at the launcher.
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher_run.hpp"
#include "text_file.hpp"

namespace zt {
namespace {

constexpr int kJobMs = 60000;

std::string cleanup_rank() { return std::string(ZAVARE_BIN_DIR) + "/tests/pmix_cleanup_rank"; }

struct TempDir {
  std::string path;
  TempDir() {
    char templ[] = "/tmp/zt-cleanup.XXXXXX";
    if (mkdtemp(templ) != nullptr) path = templ;
  }
  ~TempDir() {
    if (!path.empty()) system(("rm -rf '" + path + "'").c_str());
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
      while (const dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      closedir(d);
    }
    return names;
  }
};

TEST(RegisteredCleanup, WhatRanksRegisteredIsGoneHoweverTheJobEnded) {
  struct Case {
    std::string how;
    int interrupt;  // a signal to zavare_run once every rank registered
    int code;
    std::string said;
  } cases[] = {
      {"exit", 0, 0, ""},
      {"abort", 0, 5, "aborted the job with code 5: cleanup test aborts"},
      {"signal", 0, 137, "was killed by signal 9 (Killed) before finalizing"},
      {"wait", SIGINT, 130, "zavare_run: received SIGINT, ending the job"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    LauncherRun run({"--mpi", "pmix", "-n", "2", cleanup_rank(), dir.path, c.how});
    ASSERT_TRUE(run.wait_until([&] { return count_lines_with(run.out(), ": registered: SUCCESS") == 2 || !run.running(); },
                               kJobMs))
        << run.describe();
    if (c.interrupt != 0) run.signal(c.interrupt);
    ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
    EXPECT_EQ(run.exit_code(), c.code) << run.describe();
    EXPECT_NE(run.err().find(c.said), std::string::npos) << run.describe();
    EXPECT_EQ(dir.entries(), std::vector<std::string>{}) << run.describe();
  }
}

// Refused: a relative path (by the library, which keeps cleanup requests
// to itself) is not; a directive other than cleanup is, and said.
TEST(RegisteredCleanup, OtherDirectivesAreRefusedAndTheClientIsAnswered) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  LauncherRun run({"--mpi", "pmix", "-n", "1", cleanup_rank(), dir.path, "refused"});
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
  EXPECT_NE(run.out().find("rank 0: signal: NOT-SUPPORTED\n"), std::string::npos) << run.describe();
  EXPECT_NE(run.err().find("zavare_run: rank 0's PMIx job control request was refused: the directive "
                           "'pmix.jctrl.sig' is not served\n"),
            std::string::npos)
      << run.describe();
  EXPECT_EQ(dir.entries(), std::vector<std::string>{}) << run.describe();
}

}  // namespace
}  // namespace zt
