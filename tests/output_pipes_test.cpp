// Forwarding the ranks' output: whole lines, nothing lost at a rank's end,
// bounded memory when the launcher's own stream is not read, and a stream
// whose reader left -- through pipes and through the pseudo-terminals that
// are the ranks' standard output by default; the terminals' bytes arrive
// unchanged, and a host without terminals falls back to pipes.
#include "output_pipes.hpp"
#include "whole_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "local_ranks.hpp"
#include "pseudo_terminal.hpp"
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

enum class Stdout { kPipe, kTerminal };
const char* name_of(Stdout kind) { return kind == Stdout::kPipe ? "pipes" : "terminals"; }
void PrintTo(Stdout kind, std::ostream* os) { *os << name_of(kind); }

// Ranks are shell loops started the way the launcher starts them, their
// standard output a pipe or a terminal as the host server sets it up.
struct Ranks {
  EventLoop loop;
  StreamTarget target;
  OutputPipes output;
  LocalRanks ranks;
  int exited = 0;
  std::map<int32_t, int> status;

  Ranks(int32_t n, int out_fd, int err_fd, Stdout kind)
      : target(loop, out_fd, err_fd),
        output(loop, n, target),
        ranks(loop, n, [this](int32_t rank, pid_t, int st) {
          output.rank_ended(rank);
          status[rank] = st;
          ++exited;
        }) {
    if (kind == Stdout::kTerminal) {
      output.stdout_terminals(open_pseudo_terminal, [](const std::string& text) {
        ADD_FAILURE() << "this host has terminals: " << text;
      });
      output.on_stray_output([this](int32_t rank) { ranks.signal_rank(rank, SIGPIPE); });
    }
  }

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

class OutputStreams : public ::testing::TestWithParam<Stdout> {};

TEST_P(OutputStreams, LinesWrittenInPiecesComeOutWholeAndTheLastPartialIsKept) {
  const int out = memfd_create("out", MFD_CLOEXEC), err = memfd_create("err", MFD_CLOEXEC);
  ASSERT_GE(out, 0);
  ASSERT_GE(err, 0);
  const int32_t n = 4, lines = 500;
  {
    Ranks r(n, out, err, GetParam());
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

TEST_P(OutputStreams, AStreamNobodyReadsStopsTheRanksInsteadOfFillingMemory) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const int sink_r = fds[0], sink_w = fds[1];
  const int err = memfd_create("err", MFD_CLOEXEC);
  const size_t total = 16u << 20;  // far beyond every buffer on the way
  {
    Ranks r(1, sink_w, err, GetParam());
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

// A terminal's writer would get EIO and write on; it gets SIGPIPE, as at
// a pipe.
TEST_P(OutputStreams, WhenTheLaunchersStreamLosesItsReaderTheRanksSeeTheirsClosed) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  close(fds[0]);
  const int err = memfd_create("err", MFD_CLOEXEC);
  {
    Ranks r(1, fds[1], err, GetParam());
    r.start(0, "while :; do echo more; done");
    r.run_until_exited(1, 10000);
    ASSERT_TRUE(WIFSIGNALED(r.status[0]));
    EXPECT_EQ(WTERMSIG(r.status[0]), SIGPIPE);
    r.finish(100);
  }
  close(fds[1]);
  close(err);
}

INSTANTIATE_TEST_SUITE_P(Stdout, OutputStreams, ::testing::Values(Stdout::kPipe, Stdout::kTerminal),
                         [](const auto& info) { return std::string(name_of(info.param)); });

// What reached the target, by stream, as it was handed on.
class Recorder final : public OutputTarget {
 public:
  void write(int32_t, int stream, const char* bytes, size_t n) override {
    text[stream].append(bytes, n);
  }
  bool full(int) const override { return false; }
  std::string text[3];
};

// One host's ranks with a recorder for a target; each rank's end takes a
// snapshot of what was handed on by then.
struct RecordedRanks {
  EventLoop loop;
  Recorder target;
  OutputPipes output;
  LocalRanks ranks;
  std::map<int32_t, int> status;
  std::map<int32_t, std::string> out_at_exit;
  std::vector<std::string> said;

  RecordedRanks(int32_t n, PtyOpener opener)
      : output(loop, n, target),
        ranks(loop, n, [this](int32_t rank, pid_t, int st) {
          output.rank_ended(rank);
          status[rank] = st;
          out_at_exit[rank] = target.text[1];
        }) {
    output.stdout_terminals(opener, [this](const std::string& text) { said.push_back(text); });
  }

  // 0, or -1 with errno and the call that failed.
  int start(int32_t rank, const std::string& script, const char** failed = nullptr) {
    int child[2];
    const char* call = "";
    if (output.open(rank, child, &call) != 0) {
      if (failed != nullptr) *failed = call;
      return -1;
    }
    const pid_t pid =
        ranks.start(rank, {"/bin/sh", "-c", script}, {"PATH=/usr/bin:/bin"}, child[0], child[1]);
    output.spawned(rank);
    EXPECT_GT(pid, 0);
    return 0;
  }

  void run_until_exited(size_t n) {
    const int64_t give_up = monotonic_ms() + 20000;
    while (status.size() < n && monotonic_ms() < give_up) loop.run_once(100);
    ASSERT_EQ(status.size(), n);
  }
};

// Every byte value, control characters included, a line far longer than
// any buffer on the way, and no line end at the end: what the rank wrote
// is what comes out, complete by the time its end is told (the terminal
// reads EIO only after the last byte).
TEST(OutputTerminals, PassEveryByteUnchangedAndAreReadOutBeforeTheRanksEnd) {
  std::string bytes;
  for (int round = 0; round < 2; ++round) {
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  }
  bytes += "\r\n\n\r";
  bytes += std::string(300000, 'x') + "\n";
  bytes += "no line end";
  char path[] = "/tmp/zavare_terminal_bytes_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  {
    RecordedRanks r(1, open_pseudo_terminal);
    ASSERT_EQ(r.start(0, std::string("[ -t 1 ] && [ ! -t 2 ] && [ ! -t 0 ] && echo terminal; cat ") +
                             path + "; echo err >&2"),
              0);
    r.run_until_exited(1);
    EXPECT_EQ(WEXITSTATUS(r.status[0]), 0);
    EXPECT_EQ(r.out_at_exit[0], "terminal\n" + bytes);
    r.output.finish();
    EXPECT_EQ(r.target.text[1], "terminal\n" + bytes);
    EXPECT_EQ(r.target.text[2], "err\n");
    EXPECT_TRUE(r.said.empty());
  }
  unlink(path);
}

// A stand-in for the host's terminals: the first call gets a real one, the
// later ones fail with g_shortage.
int g_opened = 0;
int g_shortage = 0;
int one_terminal(int* master, int* slave, const char** call) {
  if (g_opened++ == 0) return open_pseudo_terminal(master, slave, call);
  *call = "posix_openpt";
  errno = g_shortage;
  return -1;
}

TEST(OutputTerminals, AHostOutOfTerminalsGivesThisAndLaterRanksPipesAndSaysSoOnce) {
  g_opened = 0;
  g_shortage = ENOSPC;
  RecordedRanks r(4, one_terminal);
  for (int32_t rank = 0; rank < 4; ++rank) {
    const std::string r_ = std::to_string(rank);
    ASSERT_EQ(r.start(rank, "[ -t 1 ] && echo " + r_ + " terminal || echo " + r_ + " pipe"), 0);
  }
  r.run_until_exited(4);
  r.output.finish();
  // The ranks run side by side: their lines come in any order.
  std::vector<std::string> lines;
  std::istringstream in(r.target.text[1]);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"0 terminal", "1 pipe", "2 pipe", "3 pipe"}));
  EXPECT_EQ(r.said, std::vector<std::string>{
                        "no pseudo-terminal to be had for rank 1's output (posix_openpt: No space "
                        "left on device); the rest of this host's ranks write to pipes"});
  EXPECT_EQ(g_opened, 2) << "the host gave up on terminals after the first shortage";
}

// Out of descriptors a pipe fails as well: that rank cannot start, as for
// any of its streams, and the next one still gets a terminal if it can.
TEST(OutputTerminals, RunningOutOfDescriptorsIsTheRanksFailureNotAShortage) {
  g_opened = 1;
  g_shortage = EMFILE;
  RecordedRanks r(1, one_terminal);
  const char* failed = nullptr;
  EXPECT_EQ(r.start(0, "true", &failed), -1);
  EXPECT_EQ(errno, EMFILE);
  EXPECT_STREQ(failed, "posix_openpt");
  EXPECT_TRUE(r.said.empty());
}

// A stream given a file is the rank's own: nothing of it is read here. A
// copied stream reaches the target and its file alike, byte for byte. A
// merged standard error is the standard output's stream, in the order
// written, on a terminal too.
TEST(OutputTerminals, GivenFilesCopiesAndAMergedStandardError) {
  char dir[] = "/tmp/zavare_streams_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string given_path = std::string(dir) + "/given", copy_path = std::string(dir) + "/copy";
  {
    RecordedRanks r(1, open_pseudo_terminal);
    const int given[2] = {open(given_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644), -1};
    const int copy = open(copy_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(given[0], 0);
    ASSERT_GE(copy, 0);
    int child[2];
    ASSERT_EQ(r.output.open(0, child, nullptr, given), 0);
    r.output.copy_to(0, 1, copy);
    ASSERT_GT(r.ranks.start(0, {"/bin/sh", "-c", "echo to file; echo err >&2; printf 'no end' >&2"},
                            {"PATH=/usr/bin:/bin"}, child[0], child[1]),
              0);
    r.output.spawned(0);
    r.run_until_exited(1);
    r.output.finish();
    EXPECT_EQ(r.target.text[1], "");
    EXPECT_EQ(r.target.text[2], "err\nno end");
  }
  std::string text, error;
  ASSERT_TRUE(read_whole_file(given_path, &text, &error));
  EXPECT_EQ(text, "to file\n");
  ASSERT_TRUE(read_whole_file(copy_path, &text, &error));
  EXPECT_EQ(text, "err\nno end");
  for (const PtyOpener opener : {open_pseudo_terminal, static_cast<PtyOpener>(nullptr)}) {
    RecordedRanks r(1, opener);
    r.output.merge_stderr();
    ASSERT_EQ(r.start(0, "echo 1; echo 2 >&2; echo 3; echo 4 >&2"), 0);
    r.run_until_exited(1);
    r.output.finish();
    EXPECT_EQ(r.target.text[1], "1\n2\n3\n4\n") << (opener ? "terminal" : "pipe");
    EXPECT_EQ(r.target.text[2], "");
  }
  EXPECT_EQ(system(("rm -rf '" + std::string(dir) + "'").c_str()), 0);
}

}  // namespace
}  // namespace zr
