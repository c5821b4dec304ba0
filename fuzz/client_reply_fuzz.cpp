// A real client against whatever a launcher may send.
//
// The fuzzer's process plays the launcher: it listens on loopback, forks a
// child that runs the client (init, exchange into guarded buffers, then
// abort, barriers and finalize as the input asks), sends the input's stream
// as the reply and control bytes, and ends the conversation. The client
// ends the process on bad input, hence the child.
//
// Input: a 6-byte header, then the stream.
//   0  switches: 0x01 USE_TOTALVIEW, 0x02 aggregation on, 0x04 end with a
//      reset instead of an orderly close, 0x08 pmgr_abort after the
//      exchange, 0x10 pmgr_finalize at the end, 0x20 send the stream in
//      pieces with pauses between them, 0x40 pace the bytes after the
//      reply: one per barrier or finalize request the client has sent (all
//      the rest once the client has been quiet for 5 ms), so that releases
//      and acknowledgements meet the requests they answer
//   1  process count, 1 + value % 16
//   2  this process's rank, value % count
//   3  aggregation count, a signed byte (below -1 is outside the protocol)
//   4  address length, value % 32
//   5  barriers to make, value % 4
//
// A run passes when the child ends with status 0 or 1 (0 only after a
// finalize), or by SIGPIPE when the launcher reset the connection. After
// an orderly close the launcher's end stays open for reading until the
// child has ended, so no write of the client can meet a reset there and
// SIGPIPE counts as a crash. Anything else fails the run: another signal, a
// sanitizer report, a write beyond alladdrs or pids (a guard page follows
// each, canaries precede them), a table that differs from the bytes sent,
// pids or hostnames touched without USE_TOTALVIEW, a leak once the client
// is done, bytes from the client that are not a hello and control
// requests, or a child still running 5 s after the stream ended. The
// child's sanitizer reports go to a memory file that the parent reads, so
// that none is lost when another thread of the client exits first.
//
// Speed: the client waits 2 s (once 1 s) before it exits on most failures.
// The wait changes nothing but the time, so this program's own sleep()
// returns at once inside the child; everywhere else it sleeps. With
// ZAVARE_TIMEOUT=1 and the stream always ended by close or reset, every
// wait of the client then ends within milliseconds.
//
// Coverage: the client runs in the child, whose coverage counters the
// fuzzer never sees. The child copies its counters into shared memory as it
// exits and the parent folds them into its own before returning.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "child_coverage.hpp"
#include "pmgr_client.h"

namespace {

constexpr size_t kHeaderSize = 6;
constexpr int kSanitizerStatus = 86;
constexpr int kChildLimitMs = 5000;
constexpr int32_t kAbortCode = 0x01020304;
constexpr unsigned char kCanary = 0xA5;

bool in_child = false;

struct Scenario {
  bool debugger_tables;
  bool aggregation;
  bool reset;
  bool abort_call;
  bool finalize;
  bool pieces;
  bool paced;
  int32_t nprocs;
  int32_t rank;
  int32_t aggr_count;
  int32_t addrlen;
  int barriers;
  const uint8_t* stream;
  size_t stream_size;

  // Bytes of the address table, or -1 where the client must refuse.
  int64_t table_size() const {
    const int64_t slot = aggregation ? (2 * int64_t{aggr_count} + 2) * 4 : 12;
    const int64_t total = slot * nprocs;
    return total < 0 || total > INT32_MAX ? -1 : total;
  }
};

Scenario decode(const uint8_t* data, size_t size) {
  Scenario s;
  s.debugger_tables = data[0] & 0x01;
  s.aggregation = data[0] & 0x02;
  s.reset = data[0] & 0x04;
  s.abort_call = data[0] & 0x08;
  s.finalize = data[0] & 0x10;
  s.pieces = data[0] & 0x20;
  s.paced = data[0] & 0x40;
  s.nprocs = 1 + data[1] % 16;
  s.rank = data[2] % s.nprocs;
  s.aggr_count = static_cast<int8_t>(data[3]);
  s.addrlen = data[4] % 32;
  s.barriers = data[5] % 4;
  s.stream = data + kHeaderSize;
  s.stream_size = size - kHeaderSize;
  return s;
}

unsigned char block_byte(int32_t k) { return static_cast<unsigned char>(0x30 + k); }

uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

int report_file();

[[noreturn]] void broken(const char* what) {
  fprintf(stderr, "client_reply_fuzz: %s\n", what);
  // In the child, where standard error may go nowhere, the parent reads it
  // as a report.
  if (in_child) dprintf(report_file(), "client_reply_fuzz: %s\n", what);
  abort();
}

// A system call that failed, as "call: <error text>".
[[noreturn]] void broken_call(const char* call) {
  const std::string what = std::string(call) + ": " + strerror(errno);
  broken(what.c_str());
}

// ---- the child --------------------------------------------------------------

void child_exit(int status, void*) {
  fuzzcov::hand_over_coverage();
  _exit(status);
}

void child_death() {
  fuzzcov::hand_over_coverage();
  _exit(kSanitizerStatus);
}

// A buffer whose last byte sits just before an inaccessible page, with
// canary bytes before it to the start of its first page.
struct Guarded {
  unsigned char* base = nullptr;
  unsigned char* data = nullptr;
  size_t size = 0;

  explicit Guarded(size_t n) : size(n) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t pages = (n + page - 1) / page + 1;
    void* m =
        mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) broken_call("mmap");
    base = static_cast<unsigned char*>(m);
    if (mprotect(base + (pages - 1) * page, page, PROT_NONE) != 0) broken_call("mprotect");
    data = base + (pages - 1) * page - n;
    memset(base, kCanary, static_cast<size_t>(data - base) + n);
  }
  bool canaries_intact() const {
    for (const unsigned char* p = base; p < data; ++p) {
      if (*p != kCanary) return false;
    }
    return true;
  }
  bool untouched() const {
    for (size_t i = 0; i < size; ++i) {
      if (data[i] != kCanary) return false;
    }
    return canaries_intact();
  }
};

std::vector<std::string> reference_names(const uint8_t* text, size_t length, int32_t nprocs) {
  std::vector<std::string> names(1);
  for (size_t i = 0; i < length && text[i] != 0; ++i) {
    if (text[i] == ' ' || text[i] == ';') {
      names.emplace_back();
    } else {
      names.back() += static_cast<char>(text[i]);
    }
  }
  names.resize(static_cast<size_t>(nprocs));
  return names;
}

// What the exchange returned against what was sent: the client returns
// only after it has received every field in full.
void check_exchange(const Scenario& s, const Guarded& table, const Guarded& pids, char** hostnames,
                    char** untouched_hostnames) {
  if (!table.canaries_intact() || !pids.canaries_intact()) broken("write before a buffer");
  const auto t = static_cast<size_t>(s.table_size());
  if (memcmp(table.data, s.stream, t) != 0) broken("address table differs from the reply");
  if (!s.debugger_tables) {
    if (!pids.untouched()) broken("pids written without USE_TOTALVIEW");
    if (hostnames != untouched_hostnames) broken("hostnames written without USE_TOTALVIEW");
    return;
  }
  const size_t n = static_cast<size_t>(s.nprocs);
  if (memcmp(pids.data, s.stream + t, 4 * n) != 0) broken("pids differ from the reply");
  const uint32_t length = be32(s.stream + t + 4 * n);
  const uint8_t* text = s.stream + t + 4 * n + 4;
  const std::vector<std::string> expected = reference_names(text, length, s.nprocs);
  for (size_t i = 0; i < n; ++i) {
    if (hostnames[i] == nullptr || expected[i] != hostnames[i]) broken("host name differs");
  }
}

// The child's sanitizer reports, kept apart from the client's messages: a
// report counts even when another thread of the client ends the process
// with status 1 before the sanitizer has finished it.
int report_file() {
  static const int fd = memfd_create("client-sanitizer-reports", MFD_CLOEXEC);
  if (fd < 0) broken_call("memfd_create");
  return fd;
}

[[noreturn]] void run_client(const Scenario& s, uint16_t port) {
  in_child = true;
  // From here on the fuzzer's own exit handling stays out of the way: every
  // end of this process goes through child_exit or child_death.
  __sanitizer_set_death_callback(child_death);
  on_exit(child_exit, nullptr);
  __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(report_file())));
  // The default actions, as the client expects for SIGPIPE, and so that an
  // abort ends the process at once instead of in the fuzzer's slow crash
  // handler, while another thread of the client may still exit with 1.
  for (int sig :
       {SIGPIPE, SIGABRT, SIGILL, SIGTRAP, SIGINT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGXFSZ}) {
    signal(sig, SIG_DFL);
  }
  if (getenv("ZAVARE_FUZZ_VERBOSE") == nullptr) {
    FILE* null = fopen("/dev/null", "we");
    if (null != nullptr) dup2(fileno(null), STDERR_FILENO);
  }

  setenv("ZAVARE_HOST", "127.0.0.1", 1);
  setenv("ZAVARE_PORT", std::to_string(port).c_str(), 1);
  setenv("ZAVARE_NPROCS", std::to_string(s.nprocs).c_str(), 1);
  setenv("ZAVARE_RANK", std::to_string(s.rank).c_str(), 1);
  setenv("ZAVARE_ID", "7", 1);
  setenv("SMP_ID", "0", 1);
  setenv("SMP_PROCESS", "1", 1);
  setenv("ZAVARE_TIMEOUT", "1", 1);
  if (s.debugger_tables) {
    setenv("USE_TOTALVIEW", "", 1);
  } else {
    unsetenv("USE_TOTALVIEW");
  }
  if (s.aggregation) {
    setenv("DOZIDU_AGGR_ENABLE", "1", 1);
  } else {
    unsetenv("DOZIDU_AGGR_ENABLE");
  }

  int32_t nprocs, rank, id, smp_id, smp_process;
  pmgr_client_init(nullptr, nullptr, &nprocs, &rank, &id, &smp_id, &smp_process);

  unsigned char block[32];
  for (int32_t k = 0; k < s.addrlen; ++k) block[k] = block_byte(k);
  const int64_t t = s.table_size();
  Guarded table(t > 0 ? static_cast<size_t>(t) : 1);
  Guarded pids(4 * static_cast<size_t>(s.nprocs));
  char** const untouched_hostnames = reinterpret_cast<char**>(&table);
  char** hostnames = untouched_hostnames;
  pmgr_exchange_addresses(block, s.addrlen, table.data, reinterpret_cast<int32_t*>(pids.data),
                          &hostnames, s.aggr_count);
  if (t <= 0) broken("exchange returned for a table size it cannot receive");
  check_exchange(s, table, pids, hostnames, untouched_hostnames);

  if (s.abort_call) pmgr_abort(kAbortCode);
  for (int b = 0; b < s.barriers; ++b) {
    if (pmgr_barrier() != 1) broken("barrier refused");
  }
  if (!s.finalize) {
    // The keep-alive thread ends the process once the launcher closes.
    for (;;) pause();
  }
  if (pmgr_finalize() != 1) broken("finalize refused");
  if (s.debugger_tables) {
    free(hostnames[0]);  // the copy of the text that holds every name
    free(hostnames);
  }
  if (__lsan_do_recoverable_leak_check() != 0) broken("leak");
  exit(0);
}

// ---- the launcher's side ----------------------------------------------------

int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

void pause_briefly() {
  timespec ts{0, 200000};
  nanosleep(&ts, nullptr);
}

size_t hello_size(const Scenario& s) {
  return 16 + static_cast<size_t>(s.addrlen) + (s.debugger_tables ? 4 : 0);
}

// Bytes of the reply in the stream, before the control bytes.
size_t reply_size(const Scenario& s) {
  const int64_t t = s.table_size();
  if (t < 0) return s.stream_size;
  size_t n = static_cast<size_t>(t);
  if (s.debugger_tables) {
    n += 4 * static_cast<size_t>(s.nprocs);
    if (n + 4 <= s.stream_size) n += 4 + be32(s.stream + n);
  }
  return std::min(n, s.stream_size);
}

// Barrier and finalize requests among the client's control bytes.
size_t requests_in(const Scenario& s, const std::string& got) {
  size_t n = 0;
  for (size_t i = hello_size(s); i < got.size(); ++i) {
    if (got[i] == 'a')
      i += 4;
    else if (got[i] == 'b' || got[i] == 'f')
      ++n;
  }
  return n;
}

// What a client may send: the hello, then heartbeats and requests.
void check_client_bytes(const Scenario& s, const std::string& got, pid_t child) {
  std::string hello(16, '\0');
  auto put = [&hello](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) hello[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  put(0, 2);
  put(4, static_cast<uint32_t>(s.rank));
  put(8, static_cast<uint32_t>(s.addrlen));
  put(12, static_cast<uint32_t>(s.aggregation ? s.aggr_count : 0));
  for (int32_t k = 0; k < s.addrlen; ++k) hello += static_cast<char>(block_byte(k));
  if (s.debugger_tables) {
    const int32_t pid = child;
    hello.append(reinterpret_cast<const char*>(&pid), 4);
  }
  const size_t head = std::min(hello.size(), got.size());
  if (got.compare(0, head, hello, 0, head) != 0) broken("client sent a wrong hello");
  int barriers = 0, finalizes = 0, aborts = 0;
  for (size_t i = head; i < got.size(); ++i) {
    switch (got[i]) {
      case 'l':
        break;
      case 'b':
        if (++barriers > s.barriers) broken("client sent too many barrier requests");
        break;
      case 'f':
        if (++finalizes > (s.finalize ? 1 : 0)) broken("client sent an unasked finalize");
        break;
      case 'a': {
        if (++aborts > (s.abort_call ? 1 : 0)) broken("client sent an unasked abort");
        const std::string code(reinterpret_cast<const char*>(&kAbortCode), 4);
        if (got.compare(i + 1, 4, code, 0, std::min<size_t>(4, got.size() - i - 1)) != 0) {
          broken("client sent a wrong abort code");
        }
        i += 4;
        break;
      }
      default:
        broken("client sent an unknown control byte");
    }
  }
}

int open_listener(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) broken_call("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) broken_call("bind");
  if (listen(fd, 4) != 0) broken_call("listen");
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) broken_call("getsockname");
  *port = ntohs(a.sin_port);
  return fd;
}

// Plays the launcher until the child has ended; returns its wait status.
int serve_child(const Scenario& s, int listener, pid_t child, std::string* from_client) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  if (pidfd < 0) broken_call("pidfd_open");
  int conn = -1;
  size_t sent = 0;
  bool stream_done = false;
  bool child_gone = false;
  int64_t limit = now_ms() + kChildLimitMs;
  const size_t piece = s.pieces ? std::max<size_t>(1, s.stream_size / 6) : s.stream_size;
  const size_t reply = reply_size(s);
  size_t requests = 0;
  int64_t progress_ms = now_ms();
  bool client_closed = false;  // end of stream seen; only its exit is awaited

  // How much of the stream may go out now.
  auto allowed = [&]() -> size_t {
    if (!s.paced) return s.stream_size;
    const size_t seen = requests_in(s, *from_client);
    if (seen != requests) progress_ms = now_ms();
    requests = seen;
    if (now_ms() - progress_ms > 5) return s.stream_size;
    return std::min(s.stream_size, reply + requests);
  };

  while (!child_gone) {
    const bool can_send = conn >= 0 && !stream_done && sent < allowed();
    pollfd p[2] = {{pidfd, POLLIN, 0}, {-1, 0, 0}};
    if (conn >= 0) {
      if (!client_closed) p[1] = {conn, static_cast<short>(POLLIN | (can_send ? POLLOUT : 0)), 0};
    } else if (listener >= 0) {
      p[1] = {listener, POLLIN, 0};
    }
    const int64_t left = limit - now_ms();
    if (left <= 0) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
      broken("client still running 5 s after the stream ended");
    }
    const bool waiting_on_pace = s.paced && conn >= 0 && !stream_done && !can_send;
    if (poll(p, 2, static_cast<int>(waiting_on_pace ? std::min<int64_t>(left, 5) : left)) < 0) {
      if (errno == EINTR) continue;
      broken_call("poll");
    }
    if (p[0].revents != 0) child_gone = true;
    if (conn < 0) {
      if (listener >= 0 && (p[1].revents & POLLIN)) {
        conn = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (conn < 0 && errno != EAGAIN) broken_call("accept4");
      }
      continue;
    }
    // Whatever the client sends is kept, so that it can be checked. Each
    // segment is acknowledged at once: the client writes its hello in small
    // pieces, and a delayed acknowledgement would hold its next bytes back.
    char buf[4096];
    while (!client_closed) {
      ssize_t k = recv(conn, buf, sizeof buf, MSG_DONTWAIT);
      if (k == 0 || (k < 0 && errno != EAGAIN && errno != EINTR)) client_closed = true;
      if (k <= 0) break;
      from_client->append(buf, static_cast<size_t>(k));
    }
    const int one = 1;
    setsockopt(conn, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    if (stream_done || child_gone) continue;
    const size_t upto = allowed();
    if (sent < upto) {
      const size_t n = std::min(piece, upto - sent);
      ssize_t k = send(conn, s.stream + sent, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (k > 0) {
        sent += static_cast<size_t>(k);
        progress_ms = now_ms();
      } else if (k < 0 && errno != EAGAIN && errno != EINTR) {
        sent = s.stream_size;  // the client is gone
      }
      if (s.pieces && sent < s.stream_size) pause_briefly();
    }
    if (sent == s.stream_size) {
      stream_done = true;
      limit = now_ms() + kChildLimitMs;
      if (s.reset) {
        linger l{1, 0};
        setsockopt(conn, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(conn);
        conn = -1;
        listener = -1;  // nothing more to accept either
      } else {
        shutdown(conn, SHUT_WR);
      }
    }
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) broken_call("waitpid");
  }
  if (conn >= 0) {
    // The child is gone: what it sent is all queued here.
    char buf[4096];
    ssize_t k;
    while ((k = recv(conn, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
      from_client->append(buf, static_cast<size_t>(k));
    }
    close(conn);
  }
  close(pidfd);
  return status;
}

}  // namespace

// The client's pauses before exit; real sleeps everywhere else.
extern "C" unsigned int sleep(unsigned int seconds) {
  if (in_child) return 0;
  timespec ts{static_cast<time_t>(seconds), 0};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeaderSize) return 0;
  const Scenario s = decode(data, size);
  fuzzcov::share_child_coverage();
  const int reports = report_file();
  uint16_t port = 0;
  const int listener = open_listener(&port);

  const pid_t child = fork();
  if (child < 0) broken_call("fork");
  if (child == 0) {
    close(listener);
    run_client(s, port);
  }
  std::string from_client;
  const int status = serve_child(s, listener, child, &from_client);
  close(listener);
  fuzzcov::take_over_coverage();

  struct stat st;
  if (fstat(reports, &st) == 0 && st.st_size > 0) {
    std::string text(static_cast<size_t>(st.st_size), '\0');
    ssize_t got = pread(reports, text.data(), text.size(), 0);
    fprintf(stderr, "%.*s\n", static_cast<int>(got > 0 ? got : 0), text.data());
    broken("the client's process reported the fault above");
  }

  if (getenv("ZAVARE_FUZZ_VERBOSE") != nullptr) {
    fprintf(stderr, "\nclient_reply_fuzz: client %s %d after sending %zu bytes\n",
            WIFSIGNALED(status) ? "killed by signal" : "exited with status",
            WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status), from_client.size());
  }
  if (WIFSIGNALED(status)) {
    if (WTERMSIG(status) == SIGPIPE && s.reset) return 0;
    fprintf(stderr, "client_reply_fuzz: client killed by signal %d\n", WTERMSIG(status));
    abort();
  }
  const int code = WEXITSTATUS(status);
  if (code == kSanitizerStatus) broken("sanitizer report in the client");
  if (code != 0 && code != 1) {
    fprintf(stderr, "client_reply_fuzz: client exited with status %d\n", code);
    abort();
  }
  if (code == 0 && !s.finalize) broken("client exited 0 without a finalize");
  check_client_bytes(s, from_client, child);
  return 0;
}
