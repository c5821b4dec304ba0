// Where the ranks' output goes and where a job's parts come from, as the
// user of zavare_run sees it on one host: stderr merged into stdout,
// Hydra's per-rank file patterns, --output-filename with and without the
// output shown, an --app file, a part's own variables and hosts, -iface.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "job_dir.hpp"
#include "launcher_run.hpp"
#include "text_file.hpp"

namespace zt {
namespace {

constexpr int kJobMs = 30000;

std::string this_host() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

// The rank's two streams written in turn, each line as it is printed.
const char kTurns[] = "echo out 1; echo err 2 >&2; echo out 3; echo err 4 >&2; printf 'out 5'";

// Both streams become one, in the order written, on a terminal and on a
// pipe alike; nothing is left on standard error.
TEST(OutputWords, MergedStderrKeepsTheOrderOnATerminalAndOnAPipe) {
  for (const char* how : {"-u", "--buffered"}) {
    SCOPED_TRACE(how);
    LauncherRun run({how, "--merge-stderr-to-stdout", "-n", "1", "sh", "-c", kTurns});
    ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
    EXPECT_EQ(run.exit_code(), 0) << run.describe();
    EXPECT_EQ(run.out(), "out 1\nerr 2\nout 3\nerr 4\nout 5");
    EXPECT_EQ(run.err(), "");
  }
  // With --output-filename the rank's stdout file holds both, as shown.
  const std::string dir = make_temp_dir("zavare_merged");
  RunSetup setup;
  setup.cwd = dir;
  LauncherRun copied({"--merge-stderr-to-stdout", "--output-filename", "d", "-n", "1", "sh", "-c",
                      kTurns},
                     setup);
  ASSERT_TRUE(copied.finish(kJobMs)) << copied.describe();
  EXPECT_EQ(copied.out(), "out 1\nerr 2\nout 3\nerr 4\nout 5");
  EXPECT_EQ(read_text(dir + "/d/1/rank.0/stdout"), "out 1\nerr 2\nout 3\nerr 4\nout 5");
  EXPECT_EQ(read_text(dir + "/d/1/rank.0/stderr"), "");
  EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);

  // Each rank's lines stay in its order among the others', tagged.
  LauncherRun run({"--merge-stderr-to-stdout", "--tag-output", "-n", "3", "sh", "-c", kTurns});
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  for (int r = 0; r < 3; ++r) {
    std::vector<std::string> mine;
    const std::string tag = std::to_string(r) + ": ";
    for (const std::string& line : lines_in(run.out())) {
      if (line.rfind(tag, 0) == 0) mine.push_back(line.substr(tag.size()));
    }
    EXPECT_EQ(mine, (std::vector<std::string>{"out 1", "err 2", "out 3", "err 4", "out 5"}))
        << run.describe();
  }
  EXPECT_EQ(run.err(), "");
}

// Files named by the patterns, in the rank's working directory; a name
// several ranks share is emptied once per job and then holds all their
// lines; the next job empties it again.
TEST(OutputWords, FilePatternsPerRankAndShared) {
  const std::string dir = make_temp_dir("zavare_patterns");
  ASSERT_EQ(mkdir((dir + "/w").c_str(), 0755), 0);
  RunSetup setup;
  setup.cwd = dir;
  for (const char* round : {"first", "second"}) {
    SCOPED_TRACE(round);
    LauncherRun run({"--wdir", "w", "-outfile-pattern", "out.%r.%g.%h", "-errfile-pattern",
                     "err%%all", "-n", "3", "sh", "-c",
                     std::string("echo ") + round + " $ZAVARE_RANK; echo e$ZAVARE_RANK >&2"},
                    setup);
    ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
    EXPECT_EQ(run.exit_code(), 0) << run.describe();
    EXPECT_EQ(run.out(), "");
    EXPECT_EQ(run.err(), "");
    for (int r = 0; r < 3; ++r) {
      const std::string name = dir + "/w/out." + std::to_string(r) + ".0." + this_host();
      EXPECT_EQ(read_text(name), std::string(round) + " " + std::to_string(r) + "\n");
      struct stat st;
      ASSERT_EQ(stat(name.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0644 & ~0022u) << "under the test's umask 022";
    }
    EXPECT_EQ(sorted_lines(read_text(dir + "/w/err%all")),
              (std::vector<std::string>{"e0", "e1", "e2"}));
  }
  EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

// A symbolic link where a rank's file would be is not followed: the rank
// is not started and its target is not made.
TEST(OutputWords, APatternFileThatIsASymlinkIsRefused) {
  const std::string dir = make_temp_dir("zavare_patterns");
  ASSERT_EQ(symlink((dir + "/victim").c_str(), (dir + "/out.0").c_str()), 0);
  RunSetup setup;
  setup.cwd = dir;
  LauncherRun run({"-outfile-pattern", "out.%r", "-n", "1", "echo", "hi"}, setup);
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 1) << run.describe();
  EXPECT_EQ(run.err(), "zavare_run: cannot open '" + dir +
                           "/out.0' for rank 0's output: Too many levels of symbolic links\n"
                           "zavare_run: rank 0 (host " + this_host() +
                           ") could not be started: open: Too many levels of symbolic links\n");
  EXPECT_NE(access((dir + "/victim").c_str(), F_OK), 0);
  EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

TEST(OutputWords, AnUnknownSubstitutionIsAUsageError) {
  LauncherRun run({"-errfile-pattern", "e.%p", "-n", "1", "true"});
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 2);
  EXPECT_EQ(run.err(),
            "zavare_run: -errfile-pattern: unknown substitution '%p' in 'e.%p' (known: %r rank, "
            "%g process group, %h host, %% a %)\nTry 'zavare_run --help' for more information.\n");
}

// mpirun's file: one part a line, comments and blank lines skipped; each
// part's ranks learn their application number. An error names the file's
// line and ends the run before any rank starts.
TEST(OutputWords, AnAppFileGivesTheParts) {
  const std::string dir = make_temp_dir("zavare_app");
  const std::string file = dir + "/apps";
  // Words are split at blanks, unquoted: the ranks' script takes words.
  const std::string script = dir + "/rank.sh";
  ASSERT_TRUE(write_text(script, "echo \"$1 ${WHO-nobody} $ZAVARE_RANK $ZAVARE_APPNUM\"\n"));
  ASSERT_TRUE(write_text(file, "# two programs\n-n 1 sh " + script + " first  # the first\n\n" +
                                   "-n 2 -env WHO w sh " + script + " second\n"));
  for (const char* word : {"--app", "-configfile"}) {
    SCOPED_TRACE(word);
    LauncherRun run({word, file});
    ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
    EXPECT_EQ(run.exit_code(), 0) << run.describe();
    EXPECT_EQ(sorted_lines(run.out()),
              (std::vector<std::string>{"first nobody 0 0", "second w 1 1", "second w 2 1"}));
  }
  ASSERT_TRUE(write_text(file, "-n 1 true\n-n 1 -x ZAVARE_ID=2 true\n"));
  LauncherRun run({"-configfile", file});
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 2);
  EXPECT_EQ(run.err(), "zavare_run: " + file +
                           ":2: -x: zavare_run sets ZAVARE_ID itself\n"
                           "Try 'zavare_run --help' for more information.\n");
  EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

// A part's own -env, and its own --hosts naming this host: its ranks run
// here, counted with the other part's.
TEST(OutputWords, APartsOwnVariablesAndHosts) {
  LauncherRun run({"-n", "1", "sh", "-c", "echo a ${V-unset} $SMP_ID/$SMP_PROCESS", ":", "-n",
                   "2", "-hosts", this_host(), "-env", "V", "two words", "sh", "-c",
                   "echo b $V $SMP_ID/$SMP_PROCESS"});
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
  EXPECT_EQ(sorted_lines(run.out()),
            (std::vector<std::string>{"a unset 0/3", "b two words 1/3", "b two words 2/3"}));
}

// -iface: the interface's address is where the ranks connect; an
// interface that is not there is named.
TEST(OutputWords, IfaceChoosesTheAddressOrNamesTheMissingInterface) {
  LauncherRun run({"-iface", "lo", "-n", "1", "sh", "-c", "echo $ZAVARE_HOST"});
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
  EXPECT_EQ(run.out(), "127.0.0.1\n");
  LauncherRun missing({"-iface", "zt_none0", "-n", "1", "true"});
  ASSERT_TRUE(missing.finish(kJobMs)) << missing.describe();
  EXPECT_EQ(missing.exit_code(), 2);
  EXPECT_EQ(missing.err(), "zavare_run: -iface: no network interface 'zt_none0' on this host\n");
}

}  // namespace
}  // namespace zt
