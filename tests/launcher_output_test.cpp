// The ranks' output as the user of zavare_run sees it.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "job_dir.hpp"
#include "launcher_run.hpp"
#include "sanitized_build.hpp"
#include "text_file.hpp"

namespace zt {
namespace {

constexpr int kJobMs = 30000;

TEST(RankOutputThroughTheLauncher, ARanksLastWordsComeBeforeTheNewsOfItsEnd) {
  // Unfinished lines, written just before exiting, on both streams; the
  // launcher's message about it starts on a line of its own.
  LauncherRun run({"-n", "1", "--rank-timeout", "30", "/bin/sh", "-c",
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
// --wdir says; files are truncated, not appended to. The output shows as
// well, as under mpirun; --output-files-only writes the files alone.
TEST(RankOutputThroughTheLauncher, OutputFilesPerRankUnderARelativeDirectory) {
  char dir[] = "/tmp/zavare_output_files_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  RunSetup setup;
  setup.cwd = dir;
  for (const char* word : {"--output-filename", "--output-files-only"}) {
    SCOPED_TRACE(word);
    LauncherRun run({"-n", "3", "--wdir", "/", word, "logs", "/bin/sh", "-c",
                     "echo rank $ZAVARE_RANK in $(pwd); echo to stderr $ZAVARE_RANK >&2"},
                    setup);
    ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
    EXPECT_EQ(run.exit_code(), 0) << run.describe();
    const bool shown = std::string(word) == "--output-filename";
    EXPECT_EQ(sorted_lines(run.out()),
              shown ? every_rank(3, "rank ", " in /") : std::vector<std::string>{});
    EXPECT_EQ(sorted_lines(run.err()),
              shown ? every_rank(3, "to stderr ") : std::vector<std::string>{});
    for (int r = 0; r < 3; ++r) {
      const std::string base = std::string(dir) + "/logs/1/rank." + std::to_string(r) + "/";
      EXPECT_EQ(read_text(base + "stdout"), "rank " + std::to_string(r) + " in /\n");
      EXPECT_EQ(read_text(base + "stderr"), "to stderr " + std::to_string(r) + "\n");
    }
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
  LauncherRun run({"-n", "1", "--rank-timeout", "30", "sh", "-c",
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

// Each rank's standard output is a terminal unless --buffered, the later
// of the two options winning; its input and error never are, and the
// terminal is not its controlling one.
TEST(RankOutputThroughTheLauncher, StandardOutputIsATerminalUnlessBuffered) {
  const struct {
    std::vector<std::string> options;
    const char* is;
  } cases[] = {
      {{}, "terminal"},
      {{"-u"}, "terminal"},
      {{"--unbuffered"}, "terminal"},
      {{"--buffered"}, "pipe"},
      {{"-u", "--buffered"}, "pipe"},
      {{"--buffered", "-u"}, "terminal"},
  };
  const std::string script =
      "[ -t 1 ] && s=terminal || s=pipe; { [ -t 0 ] || [ -t 2 ]; } && s=\"$s, and another\"; "
      "(exec 3</dev/tty) 2>/dev/null && s=\"$s, controlling\"; echo \"$ZAVARE_RANK: $s\"";
  for (const auto& c : cases) {
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-n", "2", "--rank-timeout", "30", "sh", "-c", script});
    LauncherRun run(args);
    SCOPED_TRACE(run.describe());
    ASSERT_TRUE(run.finish(kJobMs));
    EXPECT_EQ(run.exit_code(), 0);
    EXPECT_EQ(sorted_lines(run.out()), every_rank(2, "", std::string(": ") + c.is));
  }
}

// A program that prints with stdio and never flushes: its line shows while
// it still runs, for it waits until the test has seen the line.
TEST(RankOutputThroughTheLauncher, ALineShowsWhileItsRankStillRuns) {
  JobDir dir;
  LauncherRun run({"-n", "2", "--rank-timeout", "90", stdio_rank(), dir.path(), "wait"});
  const bool seen = run.wait_until(
      [&] {
        return count_lines_equal(run.out(), "rank 0: a terminal") == 1 &&
               count_lines_equal(run.out(), "rank 1: a terminal") == 1;
      },
      kJobMs);
  dir.touch("go");
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_TRUE(seen) << "no line showed before the ranks were let go\n" << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
  EXPECT_EQ(sorted_lines(run.out()), (std::vector<std::string>{"rank 0: a terminal", "rank 0: done",
                                                               "rank 1: a terminal", "rank 1: done"}))
      << run.describe();
}

// What a rank printed is shown when Ctrl-C ends the job under it, or when
// it crashes: nothing of it was left in a buffer, and the launcher reads
// its terminal out before it reports the end.
TEST(RankOutputThroughTheLauncher, ALinePrintedBeforeCtrlCOrACrashIsShown) {
  const struct {
    const char* mode;
    int status;
    const char* message;  // a whole line of the launcher's, as a regular expression
  } cases[] = {
      {"sleep", 128 + SIGINT, "zavare_run: received SIGINT, ending the job"},
      {"crash", 128 + SIGSEGV,
       R"(zavare_run: rank 0 \(host [^,]+, pid [0-9]+\) was killed by signal 11 )"
       R"(\(Segmentation fault\) before finalizing)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    JobDir dir;
    LauncherRun run({"-n", "1", "--rank-timeout", "60", stdio_rank(), dir.path(), c.mode});
    if (std::string(c.mode) == "sleep") {
      ASSERT_TRUE(run.wait_until([&] { return dir.exists("printed.0"); }, kJobMs)) << run.describe();
      run.signal(SIGINT);
    }
    ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
    EXPECT_EQ(run.exit_code(), c.status) << run.describe();
    EXPECT_EQ(run.out(), "step 1 done\n") << run.describe();
    const std::regex line(c.message);
    int said = 0;
    for (const std::string& l : lines_in(run.err())) said += std::regex_match(l, line) ? 1 : 0;
    EXPECT_EQ(said, 1) << c.message << "\n" << run.describe();
  }
}

// Preloaded, posix_openpt gives two terminals: the third rank and the
// fourth write to pipes, and the launcher says so once.
TEST(RankOutputThroughTheLauncher, AHostOutOfTerminalsRunsTheRestOnPipesAndSaysSoOnce) {
  if (kSanitizedBuild) GTEST_SKIP() << "a preloaded library would come before the sanitizer's";
  RunSetup setup;
  setup.extra_env = ptys_limited_env(2);
  LauncherRun run({"-n", "4", "--rank-timeout", "30", "sh", "-c",
                   "[ -t 1 ] && echo $ZAVARE_RANK terminal || echo $ZAVARE_RANK pipe"},
                  setup);
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
  EXPECT_EQ(sorted_lines(run.out()),
            (std::vector<std::string>{"0 terminal", "1 terminal", "2 pipe", "3 pipe"}))
      << run.describe();
  EXPECT_EQ(run.err(),
            "zavare_run: no pseudo-terminal to be had for rank 2's output (posix_openpt: No space "
            "left on device); the rest of this host's ranks write to pipes\n")
      << run.describe();
}

}  // namespace
}  // namespace zt
