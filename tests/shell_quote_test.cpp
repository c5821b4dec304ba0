#include "shell_quote.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zr {
namespace {

TEST(ShellQuote, Words) {
  struct Case {
    std::string word;
    std::string quoted;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"/usr/bin/prog", "/usr/bin/prog"},
      {"a-b_c.d:e=f@g%h+i,j", "a-b_c.d:e=f@g%h+i,j"},
      {"", "''"},
      {"two words", "'two words'"},
      {"it's", "'it'\\''s'"},
      {"'", "''\\'''"},
      {"say \"hi\"", "'say \"hi\"'"},
      {"$(id)", "'$(id)'"},
      {"~", "'~'"},
      {"*", "'*'"},
      {"a\nb", "'a\nb'"},
      {"back\\slash", "'back\\slash'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shell_quote(c.word), c.quoted) << c.word;
  }
}

TEST(ShellCommandLine, Shape) {
  EXPECT_EQ(shell_command_line({"/opt/z bin/zavare_agent", "--host", "it's"}),
            "'/opt/z bin/zavare_agent' --host 'it'\\''s'");
}

// Runs `line` the way a remote shell gets it (sh -c LINE) and returns what
// it wrote on standard output.
std::string run_shell(const std::string& line) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t k;
  while ((k = read(out[0], buf, sizeof buf)) > 0) text.append(buf, k);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "shell failed";
  return text;
}

std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\0') {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

class ThroughTheShell : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zavare_quote_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    // A working directory whose name needs quoting, holding a file that an
    // unquoted '*' would expand to.
    cwd_ = base_ + "/it's a \"dir\" $x";
    ASSERT_EQ(mkdir(cwd_.c_str(), 0700), 0);
    decoy_ = cwd_ + "/decoy";
    const int fd = open(decoy_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    marker_ = base_ + "/executed";
  }
  void TearDown() override {
    unlink(marker_.c_str());
    unlink(decoy_.c_str());
    rmdir(cwd_.c_str());
    rmdir(base_.c_str());
  }
  bool marker_exists() const { return access(marker_.c_str(), F_OK) == 0; }

  std::vector<std::string> tricky() const {
    return {"two words",
            "it's",
            "say \"hi\"",
            "$(touch " + marker_ + ")",
            "`touch " + marker_ + "`",
            "x; touch " + marker_,
            "x && touch " + marker_ + " || touch " + marker_,
            "| touch " + marker_,
            "> " + marker_,
            "line1\nline2\n",
            "*",
            "",
            "~",
            "$HOME ${HOME} $0 $@",
            "back\\slash\\",
            "'\"'\"",
            "\t \t",
            "#not a comment",
            "!event",
            "-n",
            "a=b",
            "{a,b}",
            "\xff\xfe bytes"};
  }

  std::string base_, cwd_, decoy_, marker_;
};

TEST_F(ThroughTheShell, ArgumentsArriveUnchangedAndNothingRuns) {
  std::vector<std::string> argv{"printf", "%s\\0"};
  const std::vector<std::string> args = tricky();
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string line = shell_command_line(argv);
  EXPECT_EQ(split_nul(run_shell(line)), args) << line;
  EXPECT_FALSE(marker_exists());
}

}  // namespace
}  // namespace zr
