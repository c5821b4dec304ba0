// Forwarding the ranks' output: whole lines, nothing lost at a rank's end,
// bounded memory when the launcher's own stream is not read, and a stream
// whose reader left.
#include "output_pipes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "local_ranks.hpp"
#include "stream_target.hpp"

namespace zr {
namespace {

std::string read_all_of(int fd) {
  std::string text;
  char buf[65536];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  return text;
}

// Ranks are shell loops started the way the launcher starts them.
struct Ranks {
  EventLoop loop;
  StreamTarget target;
  OutputPipes output;
  LocalRanks ranks;
  int exited = 0;
  std::map<int32_t, int> status;

  Ranks(int32_t n, int out_fd, int err_fd)
      : target(loop, out_fd, err_fd),
        output(loop, n, target),
        ranks(loop, n, [this](int32_t rank, pid_t, int st) {
          output.rank_ended(rank);
          status[rank] = st;
          ++exited;
        }) {}

  void start(int32_t rank, const std::string& script) {
    int child[2];
    ASSERT_EQ(output.open(rank, child), 0);
    pid_t pid = ranks.start(rank, {"/bin/sh", "-c", script}, {"PATH=/usr/bin:/bin"}, child[0], child[1]);
    output.spawned(rank);
    ASSERT_GT(pid, 0);
  }

  void finish(int64_t stall_ms) {
    output.finish();
    target.drain(stall_ms);
  }

  void run_until_exited(int n, int64_t limit_ms = 20000) {
    const int64_t give_up = monotonic_ms() + limit_ms;
    while (exited < n && monotonic_ms() < give_up) loop.run_once(100);
    ASSERT_EQ(exited, n);
  }
};

TEST(OutputPipes, LinesWrittenInPiecesComeOutWholeAndTheLastPartialIsKept) {
  const int out = memfd_create("out", MFD_CLOEXEC), err = memfd_create("err", MFD_CLOEXEC);
  ASSERT_GE(out, 0);
  ASSERT_GE(err, 0);
  const int32_t n = 4, lines = 500;
  {
    Ranks r(n, out, err);
    for (int32_t rank = 0; rank < n; ++rank) {
      // Three writes per line, and an unfinished line just before exit.
      r.start(rank, "i=0; while [ $i -lt " + std::to_string(lines) + " ]; do printf 'rank" +
                        std::to_string(rank) + " '; printf 'line %d ' $i; printf 'end\\n'; " +
                        "i=$((i+1)); done; printf 'last words' >&2; exit 3");
    }
    r.run_until_exited(n);
    for (int32_t rank = 0; rank < n; ++rank) EXPECT_EQ(WEXITSTATUS(r.status[rank]), 3);
    r.finish(1000);
  }
  std::istringstream text(read_all_of(out));
  std::string line;
  std::map<std::string, int> next;
  while (std::getline(text, line)) {
    std::istringstream words(line);
    std::string who, word, end;
    int i = -1;
    words >> who >> word >> i >> end;
    ASSERT_TRUE(who.rfind("rank", 0) == 0 && word == "line" && end == "end") << "torn: " << line;
    EXPECT_EQ(i, next[who]++) << "lost or reordered before: " << line;
  }
  ASSERT_EQ(next.size(), static_cast<size_t>(n));
  for (const auto& [who, count] : next) EXPECT_EQ(count, lines) << who;
  // Each rank's unfinished line ends where the next rank's output begins;
  // the very last is left as it was written.
  std::string last_words;
  for (int32_t i = 0; i < n; ++i) last_words += i + 1 < n ? "last words\n" : "last words";
  EXPECT_EQ(read_all_of(err), last_words);
  close(out);
  close(err);
}

TEST(OutputPipes, AStreamNobodyReadsStopsTheRanksInsteadOfFillingMemory) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const int sink_r = fds[0], sink_w = fds[1];
  const int err = memfd_create("err", MFD_CLOEXEC);
  const size_t total = 16u << 20;  // far beyond every buffer on the way
  {
    Ranks r(1, sink_w, err);
    r.start(0, "head -c " + std::to_string(total) + " /dev/zero | tr '\\0' 'x' | fold -w 99");
    const int64_t until = monotonic_ms() + 500;
    while (monotonic_ms() < until) r.loop.run_once(50);
    EXPECT_EQ(r.exited, 0) << "the rank finished although nobody read its output";
    EXPECT_LE(r.target.queued() + r.output.held_bytes(), size_t{512 * 1024});

    size_t received = 0;
    bool torn = false;
    std::string carry;
    fcntl(sink_r, F_SETFL, O_NONBLOCK);
    r.loop.watch(sink_r, EPOLLIN, [&](uint32_t) {
      char buf[65536];
      for (ssize_t got; (got = read(sink_r, buf, sizeof buf)) > 0;) {
        received += static_cast<size_t>(got);
        carry.append(buf, static_cast<size_t>(got));
        size_t start = 0;
        for (size_t nl; (nl = carry.find('\n', start)) != std::string::npos; start = nl + 1) {
          torn = torn || nl - start != 99;
        }
        carry.erase(0, start);
      }
    });
    r.run_until_exited(1, 60000);
    r.finish(1000);
    while (r.loop.run_once(0) > 0) {
    }
    r.loop.unwatch(sink_r);
    // fold ends every full line; the unfinished last one comes out as it is.
    EXPECT_EQ(received, total + total / 99);
    EXPECT_EQ(carry.size(), total % 99);
    EXPECT_FALSE(torn);
  }
  close(sink_r);
  close(sink_w);
  close(err);
}

TEST(OutputPipes, WhenTheLaunchersStreamLosesItsReaderTheRanksSeeTheirsClosed) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  close(fds[0]);
  const int err = memfd_create("err", MFD_CLOEXEC);
  {
    Ranks r(1, fds[1], err);
    r.start(0, "while :; do echo more; done");
    r.run_until_exited(1, 10000);
    ASSERT_TRUE(WIFSIGNALED(r.status[0]));
    EXPECT_EQ(WTERMSIG(r.status[0]), SIGPIPE);
    r.finish(100);
  }
  close(fds[1]);
  close(err);
}

}  // namespace
}  // namespace zr
