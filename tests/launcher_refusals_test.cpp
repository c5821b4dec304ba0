// Input that parses but cannot work: refused before the job starts, with
// status 2, and before anything the size of the job is allocated.
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "job_dir.hpp"
#include "report_path.hpp"

namespace {

// The system's ceiling for any process's descriptors, as text.
std::string nr_open() {
  // Mode "e" opens the file close-on-exec. If the file is absent or holds no number, the result is
  // "-1", so the caller's text comparison fails instead of this helper.
  FILE* f = fopen("/proc/sys/fs/nr_open", "re");
  long long n = -1;
  if (f != nullptr) {
    if (fscanf(f, "%lld", &n) != 1) n = -1;
    fclose(f);
  }
  return std::to_string(n);
}

// The status stays -1 when the pipe could not be made and when a signal ended the program, which
// includes the kill at the timeout.
struct Ended {
  int status = -1;  // exit status, or -1
  std::string err;
};

// Runs zavare_run with its descriptor hard limit and address space capped,
// stdout and stdin on /dev/null; kills it if it outlives `timeout_ms`.
Ended run_capped(const std::vector<std::string>& args, rlim_t nofile, rlim_t address_space,
                 int timeout_ms = 20000) {
  int fds[2];
  // Both ends close at exec, but the copy that dup2 puts on descriptor 2 does not inherit the
  // flag. After exec the program therefore holds the write end only as its standard error.
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  const std::string exe = std::string(ZAVARE_BIN_DIR) + "/launcher/zavare_run";
  std::vector<char*> argv{const_cast<char*>(exe.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(fds[1], 2);
    // Soft and hard limit are set together, so an unprivileged program cannot raise its own limit.
    // This happens in the child, which leaves the test's limits alone.
    rlimit files{nofile, nofile};
    setrlimit(RLIMIT_NOFILE, &files);
    if (address_space != RLIM_INFINITY) {
      rlimit as{address_space, address_space};
      setrlimit(RLIMIT_AS, &as);
    }
    execv(exe.c_str(), argv.data());
    // _exit keeps a failed exec from flushing stdio buffers and running exit handlers inherited
    // from the test process.
    _exit(127);
  }
  // Without this close the parent would hold a write end itself, and the read below would never
  // see end of file.
  close(fds[1]);
  Ended e;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    // The remaining time is worked out anew each round, so the limit covers the whole run, not
    // each read. Testing it first also keeps a negative timeout away from poll, which would wait
    // forever.
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    char buf[4096];
    const ssize_t k = read(fds[0], buf, sizeof buf);
    if (k <= 0) break;
    e.err.append(buf, static_cast<size_t>(k));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) e.status = WEXITSTATUS(status);
  return e;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr rlim_t kSmallAddressSpace = RLIM_INFINITY;  // sanitizers reserve terabytes
#else
// 512 shifted left by 20 is 536870912 bytes, or 512 MiB.
constexpr rlim_t kSmallAddressSpace = rlim_t{512} << 20;
#endif

TEST(Refusals, TooManyRanksForTheDescriptorLimitBeforeAnyLargeAllocation) {
  // 100 million ranks would take gigabytes of bookkeeping; the refusal must
  // come first, within a small address space.
  const Ended e = run_capped({"-n", "100000000", "true"}, 1024, kSmallAddressSpace);
  EXPECT_EQ(e.status, 2) << e.err;
  // The numbers follow from 4 descriptors per rank plus 257: (1024 - 257) / 4 = 191.75, rounded
  // down to 191, and 4 * 100000000 + 257 = 400000257.
  EXPECT_EQ(e.err,
            "zavare_run: -n 100000000: at most 191 ranks with the descriptor limit 1024 "
            "(4 per rank, plus 257); it needs 400000257 descriptors, more than this host "
            "allows any process (" + nr_open() + " in /proc/sys/fs/nr_open): the job is too "
            "large for this host\n");
}

class ReportPath : public ::testing::Test {
 protected:
  zt::JobDir job_dir_;
  // This refers to the string inside job_dir_, so job_dir_ has to stay declared above it: members
  // are initialized in declaration order.
  const std::string& dir_ = job_dir_.path();
};

TEST_F(ReportPath, JobDoesNotStartWhenTheReportCannotBeWritten) {
  const std::string marker = dir_ + "/ran";
  const Ended e = run_capped({"--report", "/nonexistent/dir/r.json", "-n", "1", "sh", "-c",
                              "touch '" + marker + "'"},
                             1024, RLIM_INFINITY);
  EXPECT_EQ(e.status, 2) << e.err;
  EXPECT_EQ(e.err,
            "zavare_run: --report '/nonexistent/dir/r.json': directory '/nonexistent/dir': "
            "stat: No such file or directory\n");
  EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the rank ran";
}

TEST_F(ReportPath, Checks) {
  ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0755), 0);
  const int fd = open((dir_ + "/file").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
  // An empty error means that the path is accepted.
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {dir_ + "/r.json", ""},
      {dir_ + "/file", ""},  // replaced at the end
      {dir_ + "/sub/r.json", ""},
      {dir_ + "/missing/r.json", "--report '" + dir_ + "/missing/r.json': directory '" +
                                     dir_ + "/missing': stat: No such file or directory"},
      {dir_ + "/file/r.json",
       "--report '" + dir_ + "/file/r.json': '" + dir_ + "/file' is not a directory"},
      {dir_ + "/sub", "--report '" + dir_ + "/sub': is a directory"},
      {dir_ + "/sub/", "--report '" + dir_ + "/sub/': names a directory"},
  };
  for (const Case& c : cases) EXPECT_EQ(zr::check_report_path(c.path), c.error) << c.path;
  // Root passes write permission checks whatever the mode says, so the refusal can only be seen as
  // another user.
  if (geteuid() != 0) {
    ASSERT_EQ(chmod((dir_ + "/sub").c_str(), 0500), 0);
    // EXPECT rather than ASSERT, so that the mode is put back below even when the text differs.
    EXPECT_EQ(zr::check_report_path(dir_ + "/sub/r.json"),
              "--report '" + dir_ + "/sub/r.json': directory '" + dir_ +
                  "/sub' is not writable: access: Permission denied");
    chmod((dir_ + "/sub").c_str(), 0755);
  }
}

}  // namespace
