// What registered paths name is removed the same way by the host server
// at its end and by its janitor after it was killed outright: files, then
// directories as their flags say, kept names kept, and never through a
// symbolic link, whether the link is the registered path, one of its
// parents, or inside a registered directory.
#include "registered_cleanup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "job_private_dir.hpp"

namespace zr {
namespace {

struct Base {
  std::string path;
  Base() {
    char templ[] = "/tmp/zt-registered.XXXXXX";
    if (mkdtemp(templ) != nullptr) path = templ;
  }
  ~Base() {
    if (!path.empty()) system(("rm -rf '" + path + "'").c_str());
  }
};

// A name the janitor's shell would run, were it ever part of a command.
constexpr const char* kOddName = "/odd $(touch zt-injected) `touch zt-injected` ';\"\n*";

void make_tree(const std::string& b) {
  for (const char* d : {"/outside", "/tree", "/tree/sub", "/tree/sub/deeper", "/tree2", "/empties",
                        "/empties/e1", "/empties/e2", "/priv"}) {
    mkdir((b + d).c_str(), 0700);
  }
  for (const char* f : {"/file", "/outside/precious", "/tree/a", "/tree/sub/b", "/tree/sub/keep",
                        "/tree/sub/deeper/c", "/tree2/x", "/empties/e2/f"}) {
    std::ofstream(b + f) << "x";
  }
  std::ofstream(b + kOddName) << "x";
  (void)!symlink((b + "/outside/precious").c_str(), (b + "/link-file").c_str());
  (void)!symlink((b + "/outside").c_str(), (b + "/tree/escape").c_str());
  (void)!symlink((b + "/tree2").c_str(), (b + "/via-link").c_str());
}

void register_all(RegisteredCleanup& c, const std::string& b, const std::string& list) {
  ASSERT_EQ(c.add(0, {{b + "/file", b + "/link-file", b + kOddName}, {}, false, false, false, {}}, list), "");
  ASSERT_EQ(c.add(1, {{}, {b + "/tree", b + "/via-link/x"}, true, false, false, {"keep"}}, list), "");
  ASSERT_EQ(c.add(1, {{}, {b + "/empties"}, true, true, false, {}}, list), "");
}

std::set<std::string> left_in(const std::string& b) {
  std::set<std::string> left;
  FILE* p = popen(("cd '" + b + "' && find . -path ./priv -prune -o -print").c_str(), "r");
  char line[4096];
  while (p != nullptr && fgets(line, sizeof line, p) != nullptr) {
    std::string s = line;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    if (s != ".") left.insert(s);
  }
  if (p != nullptr) pclose(p);
  return left;
}

const std::set<std::string> kLeft = {
    "./outside", "./outside/precious",           // behind links, untouched
    "./tree", "./tree/sub", "./tree/sub/keep",   // a kept name keeps what holds it
    "./tree2", "./tree2/x", "./via-link",        // reached through a link: left
    "./empties", "./empties/e2", "./empties/e2/f",  // only empty directories went
};

TEST(RegisteredRemoval, TheHostServerRemovesWhatWasRegisteredNeverThroughALink) {
  Base base;
  ASSERT_FALSE(base.path.empty());
  make_tree(base.path);
  RegisteredCleanup c;
  register_all(c, base.path, "");
  c.remove_all();
  EXPECT_EQ(left_in(base.path), kLeft);
}

TEST(RegisteredRemoval, AJanitorWhoseMakerWasKilledRemovesTheSame) {
  Base base;
  ASSERT_FALSE(base.path.empty());
  make_tree(base.path);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    auto* dir = new JobPrivateDir(base.path + "/priv", "zavare-x");
    RegisteredCleanup c;
    register_all(c, base.path, dir->janitor_list());
    (void)!write(fds[1], dir->path().data(), dir->path().size());
    close(fds[1]);
    raise(SIGKILL);
    _exit(1);
  }
  close(fds[1]);
  std::string dir;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) dir.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  ASSERT_FALSE(dir.empty());
  // The janitor removes the registered paths first, its directory last.
  struct stat st;
  for (int waited = 0; waited < 20000 && lstat(dir.c_str(), &st) == 0; waited += 10) usleep(10 * 1000);
  EXPECT_NE(lstat(dir.c_str(), &st), 0) << dir;
  EXPECT_EQ(left_in(base.path), kLeft);
  EXPECT_NE(access("zt-injected", F_OK), 0);
}

}  // namespace
}  // namespace zr
