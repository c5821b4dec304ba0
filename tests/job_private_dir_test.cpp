// A job's private directory on a host: made private, removed with what it
// holds, and a directory whose maker was killed removed by the next job,
// never one whose maker still lives.
#include "job_private_dir.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace zr {
namespace {

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

struct Base {
  std::string path;
  Base() {
    char templ[] = "/tmp/zt-private-dir.XXXXXX";
    if (mkdtemp(templ) != nullptr) path = templ;
  }
  ~Base() {
    if (!path.empty()) system(("rm -rf '" + path + "'").c_str());
  }
};

// What a child wrote to its end of the pipe, once it closed it.
std::string read_to_end(int fd) {
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

// A child that makes one and is killed before it can remove it.
std::string made_by_a_killed_process(const std::string& base, const std::string& prefix) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    JobPrivateDir* dir = new JobPrivateDir(base, prefix);
    const std::string& p = dir->path();
    (void)!write(fds[1], p.data(), p.size());
    close(fds[1]);
    raise(SIGKILL);
    _exit(1);
  }
  close(fds[1]);
  const std::string path = read_to_end(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFSIGNALED(status) ? path : std::string();
}

TEST(JobPrivateDir, IsPrivateNamedForItsMakerAndGoesWithAllItHolds) {
  Base base;
  ASSERT_FALSE(base.path.empty());
  std::string path;
  {
    JobPrivateDir dir(base.path, "zavare-x");
    ASSERT_EQ(dir.error(), "");
    path = dir.path();
    EXPECT_EQ(path.rfind(base.path + "/zavare-x." + std::to_string(getpid()) + ".", 0), 0u) << path;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(mkdir((path + "/sub").c_str(), 0700), 0);
    std::ofstream(path + "/sub/segment") << "x";
  }
  EXPECT_FALSE(exists(path));
}

bool gone_within(const std::string& path, int ms) {
  for (int waited = 0; waited < ms; waited += 10) {
    if (!exists(path)) return true;
    usleep(10 * 1000);
  }
  return !exists(path);
}

// The pid of a process that has ended.
pid_t dead_pid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

TEST(JobPrivateDir, AMakerKilledOutrightHasItsDirectoryRemovedAllTheSame) {
  Base base;
  ASSERT_FALSE(base.path.empty());
  const std::string left = made_by_a_killed_process(base.path, "zavare-x");
  ASSERT_FALSE(left.empty());
  EXPECT_TRUE(gone_within(left, 20000)) << left;
}

// What a dying process adds while the tree is walked can keep it: the
// janitor then removes what is left. A mount on a subdirectory stands for
// that file, deterministically: nothing can remove the tree until the
// child takes it away again, after its own attempts have failed.
TEST(JobPrivateDir, WhatOutlivesItsRemovalIsLeftToTheJanitor) {
  Base base;
  ASSERT_FALSE(base.path.empty());
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // A mount namespace of its own: the mount goes with the child whatever happens.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
    auto dir = std::make_unique<JobPrivateDir>(base.path, "zavare-x");
    const std::string sub = dir->path() + "/busy";
    if (mkdir(sub.c_str(), 0700) != 0 || mount("zt", sub.c_str(), "tmpfs", 0, nullptr) != 0) _exit(77);
    std::ofstream(dir->path() + "/segment") << "x";
    const std::string p = dir->path();
    (void)!write(fds[1], p.data(), p.size());
    dir.reset();
    const bool kept = exists(sub);
    umount(sub.c_str());
    _exit(kept ? 0 : 1);
  }
  close(fds[1]);
  const std::string path = read_to_end(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no tmpfs mount to be had here";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the mount did not hold the tree";
  EXPECT_TRUE(gone_within(path, 20000)) << path;
}

// Left by a maker whose janitor died with it (or by an older version).
TEST(JobPrivateDir, TheNextJobRemovesWhatNoLiveMakerHoldsButNotALiveOnes) {
  Base base;
  ASSERT_FALSE(base.path.empty());
  const std::string left = base.path + "/zavare-x." + std::to_string(dead_pid()) + ".abcdef";
  const std::string other_prefix = base.path + "/zavare-y." + std::to_string(dead_pid()) + ".abcdef";
  const std::string of_a_live_pid = base.path + "/zavare-x." + std::to_string(getppid()) + ".abcdef";
  for (const std::string& d : {left, other_prefix, of_a_live_pid}) {
    ASSERT_EQ(mkdir(d.c_str(), 0700), 0) << d;
    std::ofstream(d + "/segment") << "x";
  }
  auto live = std::make_unique<JobPrivateDir>(base.path, "zavare-x");
  ASSERT_EQ(live->error(), "");
  EXPECT_FALSE(exists(left));
  EXPECT_TRUE(exists(other_prefix)) << "another prefix is another kind of directory";
  EXPECT_TRUE(exists(of_a_live_pid)) << "its maker may be of a version that takes no lock";
  // A second job beside the first leaves the first's alone.
  JobPrivateDir second(base.path, "zavare-x");
  ASSERT_EQ(second.error(), "");
  EXPECT_TRUE(exists(live->path()));
  EXPECT_NE(second.path(), live->path());
  // Ended in order, its janitor does not touch what has the name next.
  const std::string path = live->path();
  live.reset();
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  usleep(300 * 1000);
  EXPECT_TRUE(exists(path)) << "a janitor told its directory is gone must remove nothing";
}

TEST(JobPrivateDir, SaysWhyWhenItCannotBeMade) {
  JobPrivateDir dir("/nonexistent-zt-dir", "zavare-x");
  EXPECT_EQ(dir.path(), "");
  EXPECT_NE(dir.error().find("mkdtemp /nonexistent-zt-dir/zavare-x."), std::string::npos) << dir.error();
  EXPECT_NE(dir.error().find("No such file or directory"), std::string::npos) << dir.error();
}

}  // namespace
}  // namespace zr
