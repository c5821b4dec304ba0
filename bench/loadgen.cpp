// Plays K ranks of a job against a launcher serving --external-ranks, as K
// sockets of this one process (epoll, non-blocking, no fork): hello, table,
// barrier, finalize. Prints one line of figures:
//
//   loadgen HOST PORT K LAUNCHER_PID
//
//   k=K connect_s=... hello_to_table_s=... table_bytes=... barrier_s=...
//   finalize_s=... vmhwm_kb=... vmrss_kb=...
//
// hello_to_table_s runs from the moment the last hello was written to the
// moment the last byte of the last table arrived. The launcher's memory is
// read from /proc/LAUNCHER_PID/status once every rank's finalize was
// acknowledged, before any connection closes.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "loadgen_common.hpp"
#include "wire_format.hpp"

namespace {

using loadgen::die;
using loadgen::die_errno;
using loadgen::kBlock;
using loadgen::now_s;
using loadgen::status_kb;

constexpr int kConnectBatch = 512;  // the launcher's backlog must not overflow
constexpr double kGiveUpSeconds = 300;

void block_of(int rank, unsigned char* out) {
  for (int i = 0; i < kBlock; ++i) out[i] = loadgen::block_byte(rank, i);
}

struct Rank {
  int fd = -1;
  size_t got = 0;  // bytes of the current reply received
};

class Load {
 public:
  Load(const char* host, int port, int k) : k_(k), ranks_(static_cast<size_t>(k)) {
    addr_.sin_family = AF_INET;
    addr_.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host, &addr_.sin_addr) != 1) die(std::string("bad host ") + host);
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ < 0) die_errno("epoll_create1");
    table_.resize(static_cast<size_t>(k) * kBlock);
    for (int r = 0; r < k; ++r) block_of(r, &table_[static_cast<size_t>(r) * kBlock]);
    events_.resize(4096);
    scratch_.resize(1 << 18);
  }

  void connect_all() {
    for (int first = 0; first < k_; first += kConnectBatch) {
      const int last = std::min(k_, first + kConnectBatch);
      int pending = 0;
      for (int r = first; r < last; ++r) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) die_errno("socket");
        ranks_[static_cast<size_t>(r)].fd = fd;
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_) != 0 &&
            errno != EINPROGRESS) {
          die_errno("connect");
        }
        watch(fd, EPOLLOUT, r, EPOLL_CTL_ADD);
        ++pending;
      }
      while (pending > 0) {
        const int n = wait();
        for (int i = 0; i < n; ++i) {
          const int r = static_cast<int>(events_[static_cast<size_t>(i)].data.u32);
          const int fd = ranks_[static_cast<size_t>(r)].fd;
          int err = 0;
          socklen_t len = sizeof err;
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
          if (err != 0) die(std::string("connect: ") + strerror(err));
          watch(fd, 0, r, EPOLL_CTL_MOD);
          --pending;
        }
      }
    }
  }

  // Returns the time the last hello was written.
  double send_hellos() {
    for (int r = 0; r < k_; ++r) {
      unsigned char hello[16 + kBlock];
      pmgr::put_be32(hello, 2);
      pmgr::put_be32(hello + 4, static_cast<uint32_t>(r));
      pmgr::put_be32(hello + 8, kBlock);
      pmgr::put_be32(hello + 12, 0);
      block_of(r, hello + 16);
      const int fd = ranks_[static_cast<size_t>(r)].fd;
      // An empty send buffer takes 28 bytes whole.
      if (write(fd, hello, sizeof hello) != static_cast<ssize_t>(sizeof hello)) die_errno("write");
      watch(fd, EPOLLIN, r, EPOLL_CTL_MOD);
    }
    return now_s();
  }

  // Reads `want` bytes from every rank; with a table, checks them against it.
  // Returns the time the last byte arrived.
  double receive_all(size_t want, bool is_table) {
    for (Rank& r : ranks_) r.got = 0;
    int done = 0;
    double last = now_s();
    while (done < k_) {
      const int n = wait();
      for (int i = 0; i < n; ++i) {
        const int idx = static_cast<int>(events_[static_cast<size_t>(i)].data.u32);
        Rank& r = ranks_[static_cast<size_t>(idx)];
        const ssize_t got = read(r.fd, scratch_.data(), std::min(scratch_.size(), want - r.got));
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got < 0) die_errno("read");
        if (got == 0) die("rank " + std::to_string(idx) + ": end of stream from the launcher");
        if (is_table && memcmp(scratch_.data(), table_.data() + r.got, static_cast<size_t>(got)) != 0) {
          die("rank " + std::to_string(idx) + ": the table differs from the address blocks sent");
        }
        r.got += static_cast<size_t>(got);
        if (r.got == want) {
          ++done;
          last = now_s();
          watch(r.fd, 0, idx, EPOLL_CTL_MOD);
        }
      }
    }
    for (int r = 0; r < k_; ++r) watch(ranks_[static_cast<size_t>(r)].fd, EPOLLIN, r, EPOLL_CTL_MOD);
    return last;
  }

  void send_to_all(char byte) {
    for (const Rank& r : ranks_) {
      if (write(r.fd, &byte, 1) != 1) die_errno("write");
    }
  }

  void close_all() {
    for (Rank& r : ranks_) {
      close(r.fd);
      r.fd = -1;
    }
  }

  size_t table_size() const { return table_.size(); }

 private:
  void watch(int fd, uint32_t events, int rank, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u32 = static_cast<uint32_t>(rank);
    if (epoll_ctl(epfd_, op, fd, &ev) != 0) die_errno("epoll_ctl");
  }

  int wait() {
    if (now_s() - started_ > kGiveUpSeconds) die("gave up: the launcher did not serve the job in time");
    const int n = epoll_wait(epfd_, events_.data(), static_cast<int>(events_.size()), 1000);
    if (n < 0 && errno != EINTR) die_errno("epoll_wait");
    return n < 0 ? 0 : n;
  }

  int k_;
  std::vector<Rank> ranks_;
  sockaddr_in addr_{};
  int epfd_ = -1;
  std::vector<unsigned char> table_;
  std::vector<epoll_event> events_;
  std::vector<unsigned char> scratch_;
  double started_ = now_s();
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: loadgen HOST PORT K LAUNCHER_PID\n");
    return 2;
  }
  const int port = atoi(argv[2]);
  const int k = atoi(argv[3]);
  const int pid = atoi(argv[4]);
  if (k < 1 || port < 1 || pid < 1) die("bad arguments");

  rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) die_errno("getrlimit");
  const rlim_t need = static_cast<rlim_t>(k) + 64;
  if (lim.rlim_cur < need) {
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < need) {
      die(std::to_string(k) + " ranks need " + std::to_string(need) +
          " descriptors, the hard limit is " + std::to_string(lim.rlim_max));
    }
    lim.rlim_cur = need;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) die_errno("setrlimit");
  }

  Load load(argv[1], port, k);
  const double t0 = now_s();
  load.connect_all();
  const double t_connected = now_s();
  const double t_hellos = load.send_hellos();
  const double t_tables = load.receive_all(load.table_size(), true);
  const double t_barrier0 = now_s();
  load.send_to_all('b');
  const double t_barrier = load.receive_all(1, false);
  load.send_to_all('f');
  const double t_finalized = load.receive_all(1, false);
  const long hwm = status_kb(pid, "VmHWM");
  const long rss = status_kb(pid, "VmRSS");
  load.close_all();

  printf("k=%d connect_s=%.6f hello_to_table_s=%.6f table_bytes=%zu barrier_s=%.6f "
         "finalize_s=%.6f vmhwm_kb=%ld vmrss_kb=%ld\n",
         k, t_connected - t0, t_tables - t_hellos, load.table_size() * static_cast<size_t>(k),
         t_barrier - t_barrier0, t_finalized - t_barrier, hwm, rss);
  return 0;
}
