// The ranks' output as the user of zavare_run sees it.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher_run.hpp"
#include "text_file.hpp"

namespace zt {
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

// A relative --output-filename is the launcher's directory's, whatever
// --wdir says; files are truncated, not appended to.
TEST(RankOutputThroughTheLauncher, OutputFilesPerRankUnderARelativeDirectory) {
  char dir[] = "/tmp/zavare_output_files_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  RunSetup setup;
  setup.cwd = dir;
  for (int round = 0; round < 2; ++round) {
    LauncherRun run({"-n", "3", "--wdir", "/", "--output-filename", "logs", "/bin/sh", "-c",
                     "echo rank $ZAVARE_RANK in $(pwd)"},
                    setup);
    ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
    EXPECT_EQ(run.exit_code(), 0) << run.describe();
    EXPECT_EQ(run.out(), "");
  }
  for (int r = 0; r < 3; ++r) {
    const std::string base = std::string(dir) + "/logs/1/rank." + std::to_string(r) + "/";
    EXPECT_EQ(read_text(base + "stdout"), "rank " + std::to_string(r) + " in /\n");
    EXPECT_EQ(read_text(base + "stderr"), "");
  }
  EXPECT_EQ(system(("rm -rf '" + std::string(dir) + "'").c_str()), 0);
}

TEST(RankOutputThroughTheLauncher, ARankHoldsNothingOfTheLaunchersOwn) {
  // Nothing the launcher made (listener, connections, other ranks' pipes,
  // epoll, signalfd, spare /dev/null, other ranks' terminals) may reach a
  // rank; its input, output and error are its own. What the launcher itself inherited
  // (a test runner's log or job pipe) passes through, as from any shell.
  // Besides, the rank holds its own PMI-1 socket where PMI_FD says. ls
  // itself, so that no shell's pipeline shows among them; literal, since
  // on a terminal it quotes names.
  LauncherRun run({"-n", "1", "--timeout", "30", "sh", "-c",
                   "echo \"PMI_FD $PMI_FD\"; exec ls -l --quoting-style=literal /proc/self/fd/"});
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  std::map<int, std::string> target;
  int pmi_fd = -1;
  for (const std::string& line : lines_in(run.out())) {
    if (line.rfind("PMI_FD ", 0) == 0) pmi_fd = std::stoi(line.substr(7));
    const size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const size_t name = line.rfind(' ', arrow - 1) + 1;
    const std::string to = line.substr(arrow + 4);
    if (to.rfind("/proc/", 0) == 0) continue;  // the directory ls reads
    target[std::stoi(line.substr(name, arrow - name))] = to;
  }
  ASSERT_GE(target.size(), 4u) << run.describe();
  ASSERT_GT(pmi_fd, 2) << run.describe();
  // Rank 0 reads the launcher's input through a pipe of its own; it
  // writes to a terminal of its own and a pipe.
  for (int fd : {0, 2}) EXPECT_EQ(target[fd].rfind("pipe:", 0), 0u) << target[fd];
  EXPECT_EQ(target[1].rfind("/dev/pts/", 0), 0u) << target[1];
  EXPECT_NE(target[0], target[1]);
  EXPECT_NE(target[0], target[2]);
  EXPECT_NE(target[1], target[2]);
  for (const auto& [fd, to] : target) {
    if (fd < 3) continue;
    if (fd == pmi_fd) {
      EXPECT_EQ(to.rfind("socket:", 0), 0u) << to;
      continue;
    }
    // Only what the test itself hands down to the launcher.
    char path[64], here[256] = "";
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const ssize_t len = readlink(path, here, sizeof here - 1);
    const int flags = fcntl(fd, F_GETFD);
    const bool inherited = len > 0 && flags >= 0 && !(flags & FD_CLOEXEC) && to == std::string(here, len);
    EXPECT_TRUE(inherited) << "descriptor " << fd << " -> " << to << "\n" << run.describe();
  }
}

}  // namespace
}  // namespace zt
