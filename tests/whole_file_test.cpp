/*
 * Runs replace_whole_file and read_whole_file against real files. The fixture gives each test a
 * new directory under /tmp and removes it afterwards, so a listing of that directory shows what a
 * call left behind. Success is judged by the bytes read back and by that listing, failure by errno
 * or by the error text.
 */
#include "whole_file.hpp"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zr {
namespace {

class WholeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/zavare_whole_file_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (const std::string& name : entries()) {
      const std::string path = dir_ + "/" + name;
      // unlink refuses a directory, so rmdir takes over for one such as "taken". It works only on
      // empty directories.
      if (unlink(path.c_str()) != 0) rmdir(path.c_str());
    }
    rmdir(dir_.c_str());
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir_.c_str())) {
      while (dirent* e = readdir(d)) {
        // Drops "." and "..", along with any other name that starts with a dot.
        if (e->d_name[0] != '.') names.push_back(e->d_name);
      }
      closedir(d);
    }
    return names;
  }
  std::string dir_;
};

TEST_F(WholeFile, ReplaceLeavesOnlyTheNewTextWhichReadsBack) {
  const std::string path = dir_ + "/report.json";
  {
    std::ofstream old(path);
    old << "an older, longer text that must not survive in any part of the file\n";
  }
  // Larger than one read, with a NUL inside.
  std::string text(20000, 'x');
  text[9000] = '\0';
  ASSERT_TRUE(replace_whole_file(path, text)) << strerror(errno);
  std::string back, error;
  ASSERT_TRUE(read_whole_file(path, &back, &error)) << error;
  EXPECT_EQ(back, text);
  EXPECT_EQ(entries(), std::vector<std::string>{"report.json"});
}

TEST_F(WholeFile, ReplaceFailureSetsErrnoAndLeavesNoTemporary) {
  errno = 0;
  EXPECT_FALSE(replace_whole_file(dir_ + "/missing/report.json", "{}\n"));
  EXPECT_EQ(errno, ENOENT);
  // Renaming onto a directory fails after the temporary was written.
  const std::string blocker = dir_ + "/taken";
  ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);
  // Clears the ENOENT of the first failure, so EISDIR has to come from this call.
  errno = 0;
  EXPECT_FALSE(replace_whole_file(blocker, "{}\n"));
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(entries(), std::vector<std::string>{"taken"});
}

TEST_F(WholeFile, ReadFailuresNameTheCall) {
  std::string text = "stale", error;
  EXPECT_FALSE(read_whole_file(dir_ + "/missing", &text, &error));
  EXPECT_EQ(error, "open: No such file or directory");
  // A directory opens but does not read.
  EXPECT_FALSE(read_whole_file(dir_, &text, &error));
  EXPECT_EQ(error, "read: Is a directory");
}

}  // namespace
}  // namespace zr
