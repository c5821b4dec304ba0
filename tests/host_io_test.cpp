// The host layer's descriptor plumbing: the outgoing byte queue against a
// reader slower than the writer, status flags, and listening and accepting.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "byte_queue.hpp"
#include "event_loop.hpp"
#include "fd_flags.hpp"
#include "frame_link.hpp"
#include "stdin_fanout.hpp"
#include "tcp_listener.hpp"

namespace zr {
namespace {

// A pipe that holds one page: nearly every write is cut short.
struct SmallPipe {
  int r = -1, w = -1;
  SmallPipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    r = fds[0];
    w = fds[1];
    fcntl(w, F_SETPIPE_SZ, 4096);
  }
  ~SmallPipe() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
  }
  size_t buffered() const {
    int n = 0;
    ioctl(r, FIONREAD, &n);
    return static_cast<size_t>(n);
  }
  // Takes at most `most` bytes, as a reader that is slower than the writer.
  void take(size_t most, std::string* into) const {
    std::vector<char> buf(most);
    const ssize_t n = read(r, buf.data(), buf.size());
    if (n > 0) into->append(buf.data(), static_cast<size_t>(n));
  }
};

SharedBytes bytes_of(const std::string& s) {
  return shared_bytes(std::vector<unsigned char>(s.begin(), s.end()));
}

std::string pattern(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

TEST(ByteQueue, KeepsTheStreamWholeThroughPartialWritesToASlowReader) {
  SmallPipe pipe;
  ASSERT_GE(pipe.w, 0);
  std::mt19937 rng(7);
  ByteQueue q;
  std::string expected, received;
  size_t queued = 0;  // every byte ever given to the queue
  auto give = [&](int round) {
    const size_t n = 1 + rng() % (round % 5 == 0 ? 70000 : 3000);
    const std::string s = pattern(rng, n);
    if (round % 2 == 1 || round == 0) {
      // Appended while the front may be half sent: it joins the tail. Each
      // cycle ends on appended bytes and starts on more, after the queue
      // ran empty.
      q.append(s.data(), n);
      expected += s;
      queued += n;
    } else {
      const size_t from = rng() % n;
      q.push(bytes_of(s), from);
      expected += s.substr(from);
      queued += n - from;
    }
  };
  // Many small buffers first: more than one call gathers, and sent chunks
  // pile up at the front until they are moved out.
  for (int i = 0; i < 300; ++i) {
    const std::string s = pattern(rng, 1 + rng() % 5);
    q.push(bytes_of(s));
    expected += s;
    queued += s.size();
  }
  for (int cycle = 0; cycle < 3; ++cycle) {
    for (int round = 0; round < 20000 && !(round > 80 && q.empty()); ++round) {
      if (round < 80) give(round);
      ASSERT_EQ(q.write_to(pipe.w, WriteCall::kWrite), 0) << strerror(errno);
      ASSERT_EQ(received.size() + pipe.buffered() + q.size(), queued) << "round " << round;
      pipe.take(1 + rng() % 4000, &received);
    }
    ASSERT_TRUE(q.empty());
  }
  while (pipe.buffered() > 0) pipe.take(65536, &received);
  ASSERT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected) << "bytes lost, doubled or reordered";
}

TEST(ByteQueue, SharesOneBufferAmongQueuesAndLetsItGoOnceSent) {
  SmallPipe a, b;
  const std::string text(10000, 'x');
  SharedBytes table = bytes_of(text);
  ByteQueue qa, qb;
  qa.push(table);
  qb.push(table, 9000);
  qb.append("!", 1);
  const std::string more(8000, 'm');
  qb.push(bytes_of(more));
  EXPECT_EQ(qa.size(), 10000u);
  EXPECT_EQ(qb.size(), 9001u);
  // The table's last 1000 bytes fit, the queue behind it does not.
  ASSERT_EQ(qb.write_to(b.w, WriteCall::kWrite), 0);
  EXPECT_EQ(qb.size(), 9001u - 4096u);
  EXPECT_EQ(table.use_count(), 3 - 1) << "a queue still holds a buffer it sent";
  std::string got_a, got_b;
  for (int i = 0; i < 100 && !(qa.empty() && qb.empty()); ++i) {
    b.take(4096, &got_b);
    a.take(4096, &got_a);
    ASSERT_EQ(qa.write_to(a.w, WriteCall::kWrite), 0);
    ASSERT_EQ(qb.write_to(b.w, WriteCall::kWrite), 0);
  }
  a.take(4096, &got_a);
  b.take(4096, &got_b);
  EXPECT_EQ(got_a, text);
  EXPECT_EQ(got_b, std::string(1000, 'x') + "!" + more);
  EXPECT_EQ(table.use_count(), 1);
}

// Two ranks take the same input, one at once and one late: the slow one
// holds up the source instead of the launcher's memory, and both get
// every byte, shared rather than copied per rank, before their pipes close.
TEST(StdinFanout, EveryRankGetsTheWholeStreamWhileTheSlowestHoldsUpTheSource) {
  EventLoop loop;
  const size_t high = 64 * 1024;
  StdinFanout fan(loop, high);
  int rooms = 0;
  fan.on_room([&] { ++rooms; });
  const int fast = fan.open(0), slow = fan.open(1);
  ASSERT_GE(fast, 0);
  ASSERT_GE(slow, 0);
  ASSERT_EQ(set_nonblocking(fast), 0);
  ASSERT_EQ(set_nonblocking(slow), 0);
  const size_t pipe_size = static_cast<size_t>(fcntl(slow, F_GETPIPE_SZ));
  auto take = [](int fd, size_t most, std::string* into) {
    std::vector<char> buf(most);
    const ssize_t n = read(fd, buf.data(), buf.size());
    if (n > 0) into->append(buf.data(), static_cast<size_t>(n));
    return n;
  };
  std::mt19937 rng(3);
  std::string sent, got_fast, got_slow;
  size_t piece_max = 0;
  int held = 0;
  while (sent.size() < (2u << 20)) {
    if (fan.full()) {
      ++held;
      take(slow, 5000, &got_slow);
    } else {
      const std::string piece = pattern(rng, 1 + rng() % 20000);
      piece_max = std::max(piece_max, piece.size());
      fan.write(piece.data(), piece.size());
      sent += piece;
    }
    while (take(fast, 65536, &got_fast) > 0) {
    }
    loop.run_once(0);
    // What the slow rank has not read: its pipe, and the queue up to the
    // high mark plus the piece that crossed it.
    ASSERT_LE(sent.size() - got_slow.size(), high + piece_max + pipe_size);
  }
  EXPECT_GT(held, 0) << "the slow rank never held up the source";
  fan.end();
  bool fast_open = true, slow_open = true;
  for (int i = 0; i < 100000 && (fast_open || slow_open); ++i) {
    loop.run_once(0);
    if (fast_open) fast_open = take(fast, 65536, &got_fast) != 0;
    if (slow_open) slow_open = take(slow, 65536, &got_slow) != 0;
  }
  EXPECT_FALSE(fast_open || slow_open) << "a pipe stayed open after the end";
  EXPECT_TRUE(got_fast == sent);
  EXPECT_TRUE(got_slow == sent) << got_slow.size() << " of " << sent.size();
  EXPECT_GT(rooms, 0);
}

// Sockets are written with send: a peer that left is an error to report,
// not a signal that kills the launcher, and a blocking socket shared with
// others (the launcher's own standard output) never blocks the loop.
TEST(ByteQueue, SocketsNeitherSignalNorBlock) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  const std::string big(4 << 20, 'y');
  ByteQueue q;
  q.append(big.data(), big.size());
  ASSERT_EQ(q.write_to(sv[0], WriteCall::kSend), 0);
  EXPECT_GT(q.size(), 0u) << "a blocking socket took 4 MiB nobody read";
  EXPECT_LT(q.size(), big.size());
  EXPECT_EQ(write_now(sv[0], "z", 1, WriteCall::kSend), 0);
  close(sv[1]);
  errno = 0;
  EXPECT_EQ(q.write_to(sv[0], WriteCall::kSend), -1);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_EQ(write_now(sv[0], "z", 1, WriteCall::kSend), -1);
  EXPECT_EQ(errno, EPIPE);
  close(sv[0]);
}

TEST(WriteNow, SaysHowMuchWentBeforeThePipeFilled) {
  SmallPipe pipe;
  const std::string text(10000, 'w');
  EXPECT_EQ(write_now(pipe.w, text.data(), text.size(), WriteCall::kWrite), 4096);
  EXPECT_EQ(write_now(pipe.w, text.data(), text.size(), WriteCall::kWrite), 0);
}

TEST(SetNonblocking, KeepsTheOtherStatusFlags) {
  const int fd = open("/dev/null", O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(set_nonblocking(fd), 0);
  EXPECT_EQ(fcntl(fd, F_GETFL) & (O_APPEND | O_NONBLOCK), O_APPEND | O_NONBLOCK);
  EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ASSERT_EQ(set_nonblocking(fd), 0) << "twice is no error";
  close(fd);
  errno = 0;
  EXPECT_EQ(set_nonblocking(fd), -1);
  EXPECT_EQ(errno, EBADF);
}

int connect_to(const sockaddr_in& to, sockaddr_in* local) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof *local;
  getsockname(fd, reinterpret_cast<sockaddr*>(local), &len);
  return fd;
}

TEST(ListenTcp, GivesANonBlockingCloseOnExecListenerOnAPortOfItsOwn) {
  sockaddr_in bound{};
  const int fd = listen_tcp("127.0.0.1", 0, &bound);
  EXPECT_NE(ntohs(bound.sin_port), 0);
  EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  sockaddr_in local{};
  const int c = connect_to(bound, &local);
  EXPECT_GE(c, 0) << "not listening";
  if (c >= 0) close(c);
  close(fd);
}

TEST(ListenTcp, NamesWhatWentWrong) {
  sockaddr_in taken{};
  const int fd = listen_tcp("127.0.0.1", 0, &taken);
  struct Case {
    std::string address;
    uint16_t port;
    std::string message;
  } cases[] = {
      {"localhost", 0, "cannot listen on 'localhost': not an IPv4 address"},
      {"::1", 0, "cannot listen on '::1': not an IPv4 address"},
      {"127.0.0.1", ntohs(taken.sin_port), "bind 127.0.0.1: Address already in use"},
      {"192.0.2.1", 0, "bind 192.0.2.1: Cannot assign requested address"},
  };
  for (const Case& c : cases) {
    sockaddr_in bound{};
    try {
      close(listen_tcp(c.address, c.port, &bound));
      ADD_FAILURE() << c.address << " was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  close(fd);
}

TEST(AcceptPending, TakesEveryWaitingConnectionWithItsPeer) {
  sockaddr_in bound{};
  const int fd = listen_tcp("127.0.0.1", 0, &bound);
  std::vector<int> clients;
  std::vector<uint16_t> ports;
  for (int i = 0; i < 3; ++i) {
    sockaddr_in local{};
    clients.push_back(connect_to(bound, &local));
    ASSERT_GE(clients.back(), 0);
    ports.push_back(ntohs(local.sin_port));
  }
  std::vector<uint16_t> peers;
  ASSERT_EQ(accept_pending(fd,
                           [&](int conn, const sockaddr_in& peer) {
                             EXPECT_NE(fcntl(conn, F_GETFL) & O_NONBLOCK, 0);
                             EXPECT_NE(fcntl(conn, F_GETFD) & FD_CLOEXEC, 0);
                             peers.push_back(ntohs(peer.sin_port));
                             close(conn);
                           }),
            0);
  EXPECT_EQ(peers, ports);
  EXPECT_EQ(accept_pending(fd, [&](int conn, const sockaddr_in&) { close(conn); }), 0);
  EXPECT_EQ(peers.size(), 3u);
  for (int c : clients) close(c);
  close(fd);
}

// A peer that ends reads the same whether it closed its end or, killed
// with bytes unread, reset the connection: the user hears of one event.
TEST(FrameLink, APeerThatClosedOrResetItsEndClosedTheConnection) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    sockaddr_in bound{};
    const int listener = listen_tcp("127.0.0.1", 0, &bound);
    ASSERT_GE(listener, 0);
    sockaddr_in local{};
    const int peer = connect_to(bound, &local);
    ASSERT_GE(peer, 0);
    int ours = -1;
    ASSERT_EQ(accept_pending(listener, [&](int conn, const sockaddr_in&) { ours = conn; }), 0);
    ASSERT_GE(ours, 0);
    close(listener);
    EventLoop loop;
    FrameLink link(loop, ours);
    std::vector<std::string> why;
    link.on_closed([&](const std::string& w) { why.push_back(w); });
    // A zero linger makes the close a reset, as a killed peer's close with
    // bytes unread is.
    if (reset) {
      const linger now{1, 0};
      ASSERT_EQ(setsockopt(peer, SOL_SOCKET, SO_LINGER, &now, sizeof now), 0);
    }
    close(peer);
    for (int i = 0; i < 100 && why.empty(); ++i) loop.run_once(100);
    EXPECT_EQ(why, std::vector<std::string>{"closed the connection"});
  }
}

// Out of descriptors, accepting fails the same way every time: the call
// must return and leave the connection waiting, not retry for ever.
TEST(AcceptPending, ReturnsOnRunningOutOfDescriptorsAndLeavesTheConnectionWaiting) {
  sockaddr_in bound{};
  const int fd = listen_tcp("127.0.0.1", 0, &bound);
  sockaddr_in local{};
  const int client = connect_to(bound, &local);
  ASSERT_GE(client, 0);
  rlimit was{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
  const int lowest_free = dup(0);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  rlimit tight = was;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  int taken = 0;
  errno = 0;
  const int result = accept_pending(fd, [&](int conn, const sockaddr_in&) {
    ++taken;
    close(conn);
  });
  const int err = errno;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(err, EMFILE);
  EXPECT_EQ(taken, 0);
  EXPECT_EQ(accept_pending(fd,
                           [&](int conn, const sockaddr_in&) {
                             ++taken;
                             close(conn);
                           }),
            0);
  EXPECT_EQ(taken, 1) << "the waiting connection was lost";
  close(client);
  close(fd);
}

// What a listener did while out of descriptors and after, seen in a child
// process so that its lowered descriptor limit stays there.
struct Starved {
  int passes = 0;       // loop passes while starved
  int events = 0;       // descriptor events among them
  int taken = 0;        // connections taken while starved
  int reports = 0;      // reports while starved
  int taken_after = 0;  // once the limit is back
  int taken_later = 0;  // a connection after that: the listener is watched again
  char report_lines[512] = {};
};

void run_until(EventLoop& loop, int64_t until_ms, const std::function<bool()>& done) {
  for (int64_t now = monotonic_ms(); now < until_ms && !done(); now = monotonic_ms()) {
    loop.run_once(static_cast<int>(until_ms - now));
  }
}

Starved starve_a_listener() {
  Starved seen;
  EventLoop loop;
  std::vector<std::string> reports;
  int taken = 0;
  TcpListener listener(
      loop, "127.0.0.1", 0,
      [&](int conn, const sockaddr_in&) {
        ++taken;
        close(conn);
      },
      [&](const std::string& text) { reports.push_back(text); });
  std::vector<int> clients;
  sockaddr_in local{};
  for (int i = 0; i < 3; ++i) clients.push_back(connect_to(listener.address(), &local));
  rlimit was{};
  getrlimit(RLIMIT_NOFILE, &was);
  const int lowest_free = fcntl(clients[0], F_DUPFD_CLOEXEC, 0);
  close(lowest_free);
  rlimit tight = was;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  setrlimit(RLIMIT_NOFILE, &tight);
  // Long enough for a few retries; a loop woken by the waiting connections
  // would make thousands of passes in it.
  const int64_t until = monotonic_ms() + 350;
  for (int64_t now = monotonic_ms(); now < until; now = monotonic_ms()) {
    seen.events += std::max(0, loop.run_once(static_cast<int>(until - now)));
    ++seen.passes;
  }
  seen.taken = taken;
  seen.reports = static_cast<int>(reports.size());
  setrlimit(RLIMIT_NOFILE, &was);
  run_until(loop, monotonic_ms() + 5000, [&] { return taken == 3; });
  seen.taken_after = taken;
  clients.push_back(connect_to(listener.address(), &local));
  run_until(loop, monotonic_ms() + 5000, [&] { return taken == 4; });
  seen.taken_later = taken - seen.taken_after;
  std::string lines;
  for (const std::string& r : reports) lines += r + "\n";
  strncpy(seen.report_lines, lines.c_str(), sizeof seen.report_lines - 1);
  for (int c : clients) close(c);
  return seen;
}

// Out of descriptors, the waiting connection keeps the listener ready: a
// listener that went on watching it would fail and report on every pass.
TEST(TcpListener, OutOfDescriptorsBacksOffReportsOnceAndTakesTheConnectionsAfter) {
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(20);  // never outlives a test that went wrong
    close(pipe_fds[0]);
    Starved seen;
    try {
      seen = starve_a_listener();
    } catch (const std::exception& e) {
      strncpy(seen.report_lines, e.what(), sizeof seen.report_lines - 1);
    }
    (void)!write(pipe_fds[1], &seen, sizeof seen);
    _exit(0);
  }
  close(pipe_fds[1]);
  Starved seen;
  size_t have = 0;
  while (have < sizeof seen) {
    const ssize_t n = read(pipe_fds[0], reinterpret_cast<char*>(&seen) + have, sizeof seen - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  ASSERT_EQ(have, sizeof seen);

  EXPECT_EQ(seen.taken, 0);
  EXPECT_EQ(seen.reports, 1) << seen.report_lines;
  EXPECT_EQ(seen.events, 1) << "the listener stayed watched: " << seen.passes << " passes";
  EXPECT_LT(seen.passes, 10);
  EXPECT_EQ(seen.taken_after, 3) << "waiting connections were lost";
  EXPECT_EQ(seen.taken_later, 1) << "the listener is not watched again";
  EXPECT_STREQ(seen.report_lines,
               "accept4: Too many open files; new connections wait until a descriptor is free\n"
               "accepting connections again\n");
}

}  // namespace
}  // namespace zr
