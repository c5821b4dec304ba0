#include "bounded_io.hpp"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A connected pair of descriptors: [0] reads, [1] writes. Closes what it holds.
struct Channel {
  int fd[2] = {-1, -1};
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() {
    for (int f : fd) {
      if (f >= 0) close(f);
    }
  }
  int reader() const { return fd[0]; }
  int writer() const { return fd[1]; }
  void close_writer() {
    close(fd[1]);
    fd[1] = -1;
  }
};

void open_socketpair(Channel& c) {
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, c.fd), 0)
      << "socketpair: " << strerror(errno);
}

void open_pipe(Channel& c) {
  ASSERT_EQ(pipe2(c.fd, O_CLOEXEC), 0) << "pipe2: " << strerror(errno);
}

void set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  ASSERT_GE(flags, 0);
  ASSERT_EQ(fcntl(fd, F_SETFL, flags | O_NONBLOCK), 0);
}

// Fills the writer's buffer until a write would block.
void fill_until_full(int fd) {
  set_nonblocking(fd);
  std::vector<char> chunk(65536, 'x');
  size_t size = chunk.size();
  while (size > 0) {
    ssize_t k = write(fd, chunk.data(), size);
    if (k < 0) {
      ASSERT_EQ(errno, EAGAIN) << strerror(errno);
      size /= 2;  // top up the last bytes with smaller writes
    }
  }
}

std::vector<char> pattern(size_t n) {
  std::vector<char> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 131 + i / 251);
  return bytes;
}

// ---- Full transfers over every kind of channel ----

struct ChannelKind {
  const char* name;
  bool use_pipe;
  bool nonblocking;
};

void PrintTo(const ChannelKind& k, std::ostream* os) { *os << k.name; }

class FullTransfer : public ::testing::TestWithParam<ChannelKind> {
 protected:
  void SetUp() override {
    if (GetParam().use_pipe) {
      ASSERT_NO_FATAL_FAILURE(open_pipe(channel_));
    } else {
      ASSERT_NO_FATAL_FAILURE(open_socketpair(channel_));
    }
    if (GetParam().nonblocking) {
      ASSERT_NO_FATAL_FAILURE(set_nonblocking(channel_.reader()));
      ASSERT_NO_FATAL_FAILURE(set_nonblocking(channel_.writer()));
    }
  }
  Channel channel_;
};

TEST_P(FullTransfer, SmallMessageArrivesWhole) {
  const char msg[] = "hello, launcher";
  ASSERT_EQ(pmgr::writen_within(channel_.writer(), msg, sizeof msg, 5),
            static_cast<int32_t>(sizeof msg));
  char got[sizeof msg] = {};
  ASSERT_EQ(pmgr::readn_within(channel_.reader(), got, sizeof got, 5),
            static_cast<int32_t>(sizeof got));
  EXPECT_EQ(memcmp(got, msg, sizeof msg), 0);
}

// Far more than any buffer holds, so both sides see partial transfers.
TEST_P(FullTransfer, LargeTransferNeedsManyCalls) {
  const std::vector<char> sent = pattern(4 << 20);
  std::atomic<int32_t> written{-2};
  std::thread writer([&] {
    written = pmgr::writen_within(channel_.writer(), sent.data(),
                                  static_cast<int32_t>(sent.size()), 30);
  });
  std::vector<char> got(sent.size());
  int32_t read_result =
      pmgr::readn_within(channel_.reader(), got.data(), static_cast<int32_t>(got.size()), 30);
  writer.join();
  EXPECT_EQ(written.load(), static_cast<int32_t>(sent.size()));
  ASSERT_EQ(read_result, static_cast<int32_t>(got.size()));
  EXPECT_TRUE(got == sent);
}

TEST_P(FullTransfer, PeerClosingEarlyReadsAsEndOfStream) {
  ASSERT_EQ(write(channel_.writer(), "ab", 2), 2);
  channel_.close_writer();
  char got[4] = {'-', '-', '-', '-'};
  EXPECT_EQ(pmgr::readn_within(channel_.reader(), got, 4, 5), 0);
  EXPECT_EQ(got[0], 'a');
  EXPECT_EQ(got[1], 'b');
}

INSTANTIATE_TEST_SUITE_P(Channels, FullTransfer,
                         ::testing::Values(ChannelKind{"socketpair", false, false},
                                           ChannelKind{"socketpair_nonblocking", false, true},
                                           ChannelKind{"pipe", true, false},
                                           ChannelKind{"pipe_nonblocking", true, true}),
                         [](const ::testing::TestParamInfo<ChannelKind>& info) {
                           return std::string(info.param.name);
                         });

// ---- Edges ----

TEST(BoundedIo, ZeroBytesReturnAtOnceEvenOnBadDescriptor) {
  char byte = 0;
  int closed = -1;
  {
    Channel c;
    ASSERT_NO_FATAL_FAILURE(open_pipe(c));
    closed = c.reader();
  }
  for (int fd : {-1, closed}) {
    EXPECT_EQ(pmgr::readn(fd, &byte, 0), 0) << fd;
    EXPECT_EQ(pmgr::writen(fd, &byte, 0), 0) << fd;
    EXPECT_EQ(pmgr::readn_within(fd, &byte, 0, 0), 0) << fd;
    EXPECT_EQ(pmgr::writen_within(fd, &byte, 0, 0), 0) << fd;
  }
}

// A closed descriptor is an error at once, not a wait until the limit.
TEST(BoundedIo, ClosedDescriptorFails) {
  int closed = -1;
  {
    Channel c;
    ASSERT_NO_FATAL_FAILURE(open_pipe(c));
    closed = c.reader();
  }
  char byte = 0;
  errno = 0;
  EXPECT_EQ(pmgr::readn_within(closed, &byte, 1, 5), -1);
  EXPECT_EQ(errno, EBADF);
  errno = 0;
  EXPECT_EQ(pmgr::writen_within(closed, &byte, 1, 5), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(BoundedIo, NoLimitWaitsForLateData) {
  Channel c;
  ASSERT_NO_FATAL_FAILURE(open_socketpair(c));
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(write(c.writer(), "wxyz", 4), 4);
  });
  char got[4];
  EXPECT_EQ(pmgr::readn_within(c.reader(), got, 4, 0), 4);
  late.join();
  EXPECT_EQ(memcmp(got, "wxyz", 4), 0);
}

// ---- Time-outs ----

TEST(BoundedIoTimeout, ReadFromSilentPeer) {
  Channel c;
  ASSERT_NO_FATAL_FAILURE(open_socketpair(c));
  char got[4];
  const auto start = Clock::now();
  errno = 0;
  EXPECT_EQ(pmgr::readn_within(c.reader(), got, 4, 1), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  const double took = seconds_since(start);
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 10.0);
}

TEST(BoundedIoTimeout, WriteIntoFullBuffer) {
  Channel c;
  ASSERT_NO_FATAL_FAILURE(open_socketpair(c));
  ASSERT_NO_FATAL_FAILURE(fill_until_full(c.writer()));
  const char byte = 'z';
  const auto start = Clock::now();
  errno = 0;
  EXPECT_EQ(pmgr::writen_within(c.writer(), &byte, 1, 1), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  const double took = seconds_since(start);
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 10.0);
}

// The limit covers the whole transfer: a peer that keeps trickling bytes
// must not stretch it. The trickle lasts about 12 s, so a limit that
// restarts at every byte shows as a call far longer than the bound.
TEST(BoundedIoTimeout, TrickleDoesNotExtendTheLimit) {
  Channel c;
  ASSERT_NO_FATAL_FAILURE(open_socketpair(c));
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (int i = 0; i < 120 && !stop; ++i) {
      if (write(c.writer(), "t", 1) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::vector<char> got(1000);
  const auto start = Clock::now();
  errno = 0;
  int32_t result = pmgr::readn_within(c.reader(), got.data(), 1000, 1);
  int saved_errno = errno;
  const double took = seconds_since(start);
  stop = true;
  trickle.join();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(saved_errno, ETIMEDOUT);
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 8.0);
}

// A process stopped in its wait for longer than the limit (Ctrl-Z, then
// fg) resumes waiting instead of calling the silence a time-out: the
// launcher could not have been heard while it was stopped.
TEST(BoundedIoTimeout, AStopIsNotSilence) {
  Channel c;
  ASSERT_NO_FATAL_FAILURE(open_socketpair(c));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char got = 0;
    _exit(pmgr::readn_within(c.reader(), &got, 1, 2) == 1 && got == 's' ? 0 : 1);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(kill(child, SIGSTOP), 0);
  std::this_thread::sleep_for(std::chrono::seconds(5));  // 2.5 limits
  ASSERT_EQ(kill(child, SIGCONT), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(write(c.writer(), "s", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// ---- Descriptors beyond the range a select set can hold ----

TEST(BoundedIo, DescriptorAbove1024) {
  constexpr int kHigh = 1500;
  rlimit lim;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur <= kHigh + 2) {
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max <= kHigh + 2) {
      GTEST_SKIP() << "descriptor limit " << lim.rlim_max << " is too low";
    }
    lim.rlim_cur = kHigh + 16;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0) << strerror(errno);
  }
  Channel low;
  ASSERT_NO_FATAL_FAILURE(open_socketpair(low));
  Channel high;
  high.fd[0] = fcntl(low.reader(), F_DUPFD_CLOEXEC, kHigh);
  high.fd[1] = fcntl(low.writer(), F_DUPFD_CLOEXEC, kHigh);
  ASSERT_GE(high.reader(), kHigh) << strerror(errno);
  ASSERT_GE(high.writer(), kHigh) << strerror(errno);

  const std::vector<char> sent = pattern(256 << 10);
  std::atomic<int32_t> written{-2};
  std::thread writer([&] {
    written = pmgr::writen_within(high.writer(), sent.data(),
                                  static_cast<int32_t>(sent.size()), 30);
  });
  std::vector<char> got(sent.size());
  EXPECT_EQ(pmgr::readn_within(high.reader(), got.data(), static_cast<int32_t>(got.size()), 30),
            static_cast<int32_t>(got.size()));
  writer.join();
  EXPECT_EQ(written.load(), static_cast<int32_t>(sent.size()));
  EXPECT_TRUE(got == sent);

  // And a wait on it still times out rather than misbehaving.
  char byte;
  errno = 0;
  EXPECT_EQ(pmgr::readn_within(high.reader(), &byte, 1, 1), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
}

// ---- Interrupted waits ----

std::atomic<int> g_signals{0};
void count_signal(int) { g_signals.fetch_add(1); }

// A wait interrupted by a signal is reported, not retried. The signal is
// sent again and again until the reader returns, so it does not matter
// whether the first one lands before the reader is waiting.
TEST(BoundedIo, InterruptedWaitReturnsEintr) {
  struct sigaction action {};
  action.sa_handler = count_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  Channel c;
  ASSERT_NO_FATAL_FAILURE(open_socketpair(c));
  std::atomic<bool> done{false};
  std::atomic<int32_t> result{-2};
  std::atomic<int> result_errno{0};
  std::thread reader([&] {
    char got[4];
    // The limit only ends the test if the signal never interrupts the wait.
    int32_t r = pmgr::readn_within(c.reader(), got, 4, 20);
    result_errno = errno;
    result = r;
    done = true;
  });
  const pthread_t target = reader.native_handle();
  while (!done) {
    pthread_kill(target, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  reader.join();
  sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_EQ(result.load(), -1);
  EXPECT_EQ(result_errno.load(), EINTR) << strerror(result_errno.load());
  EXPECT_GE(g_signals.load(), 1);
}

}  // namespace
