// Plays the agents of H hosts against a real zavare_run, as H link
// connections of this one process (epoll, non-blocking, no rank process
// anywhere): the launcher starts its remote shells as usual, but the remote
// shell is bench/agent_rsh, which hands the job's secret and the launcher's
// address to this process through a FIFO instead of starting zavare_agent.
//
//   agent_loadgen FIFO H
//
// Each link then does what an agent does for ranks that start and exchange
// at once: AGENT_HELLO, and after LAUNCH its ranks started, connected and
// their hellos in one frame; after the table (checked against the blocks
// sent) the barrier; after its release every rank finalized and exited 0;
// then it waits for END. Prints one line of figures:
//
//   hosts=H ranks=N link_s=... hello_to_table_s=... barrier_s=...
//   finalize_to_end_s=... table_bytes=... vmhwm_kb=... vmrss_kb=...
//
// link_s runs from the first remote shell's report to the last LAUNCH;
// hello_to_table_s from the last HELLOS written to the last byte of the
// last table. The launcher's memory is read from /proc once every link had
// its END, before any link closes. A table is compared as it streams in and
// never held whole, so that H tables in flight cost this process nothing.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "link_frames.hpp"
#include "wire_format.hpp"
#include "loadgen_common.hpp"

namespace {

using loadgen::block_byte;
using loadgen::die;
using loadgen::die_errno;
using loadgen::kBlock;
using loadgen::now_s;
using loadgen::status_kb;

constexpr int kStartedBatch = 32;  // as an agent reports its started ranks
constexpr double kGiveUpSeconds = 600;
constexpr double kHeartbeatSeconds = 1.0;
constexpr int32_t kFakePidBase = 1000000000;  // above any pid_max: no real process

enum class Phase { kLinked, kLaunched, kTabled, kReleased, kEnded };

struct Link {
  int fd = -1;
  std::string host;
  Phase phase = Phase::kLinked;
  std::vector<int32_t> ranks;
  int32_t nprocs = 0;
  std::vector<uint8_t> out;  // not yet sent
  size_t out_head = 0;
  // Incoming: a header, then either a small frame's payload (kept) or a
  // table (compared and dropped as it arrives).
  uint8_t header[5];
  size_t header_got = 0;
  uint32_t payload_len = 0;
  size_t payload_got = 0;
  std::vector<uint8_t> payload;
  bool streaming_table = false;
};

class Agents {
 public:
  Agents(const char* fifo, int hosts) : hosts_(hosts) {
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ < 0) die_errno("epoll_create1");
    fifo_fd_ = open(fifo, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fifo_fd_ < 0) die_errno(std::string("open ") + fifo);
    // Held open so that the FIFO never reads as ended between shells.
    fifo_keep_ = open(fifo, O_WRONLY | O_CLOEXEC);
    if (fifo_keep_ < 0) die_errno(std::string("open ") + fifo);
    watch(fifo_fd_, EPOLLIN, kFifoTag, EPOLL_CTL_ADD);
    links_.reserve(static_cast<size_t>(hosts));
    scratch_.resize(1 << 18);
  }

  void run() {
    double next_beat = now_s() + kHeartbeatSeconds;
    std::vector<epoll_event> events(1024);
    while (ended_ < hosts_) {
      const double t = now_s();
      if (t - started_ > kGiveUpSeconds) die("gave up: the job did not end in time");
      if (t >= next_beat) {
        heartbeats();
        next_beat = t + kHeartbeatSeconds;
      }
      const int n = epoll_wait(epfd_, events.data(), static_cast<int>(events.size()), 200);
      if (n < 0 && errno != EINTR) die_errno("epoll_wait");
      for (int i = 0; i < n; ++i) {
        const uint32_t tag = events[static_cast<size_t>(i)].data.u32;
        if (tag == kFifoTag) {
          read_fifo();
          continue;
        }
        if (events[static_cast<size_t>(i)].events & EPOLLOUT) flush(tag);
        if (events[static_cast<size_t>(i)].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) receive(tag);
      }
    }
    hwm_kb_ = status_kb(launcher_pid_, "VmHWM");
    rss_kb_ = status_kb(launcher_pid_, "VmRSS");
    for (Link& l : links_) close(l.fd);
  }

  void print() const {
    printf("hosts=%d ranks=%d link_s=%.6f hello_to_table_s=%.6f barrier_s=%.6f "
           "finalize_to_end_s=%.6f table_bytes=%zu vmhwm_kb=%ld vmrss_kb=%ld\n",
           hosts_, nprocs_, t_all_launched_ - t_first_shell_, t_last_table_ - t_last_hellos_,
           t_last_release_ - t_last_table_, t_last_end_ - t_last_release_,
           static_cast<size_t>(nprocs_) * kBlock, hwm_kb_, rss_kb_);
  }

 private:
  static constexpr uint32_t kFifoTag = 0xffffffffu;

  void watch(int fd, uint32_t events, uint32_t tag, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u32 = tag;
    if (epoll_ctl(epfd_, op, fd, &ev) != 0) die_errno("epoll_ctl");
  }

  // Lines "HOST ADDR:PORT SECRET LAUNCHER_PID" from the remote shells.
  void read_fifo() {
    for (;;) {
      char buf[4096];
      const ssize_t n = read(fifo_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      fifo_text_.append(buf, static_cast<size_t>(n));
    }
    size_t eol;
    while ((eol = fifo_text_.find('\n')) != std::string::npos) {
      const std::string line = fifo_text_.substr(0, eol);
      fifo_text_.erase(0, eol + 1);
      char host[256], addr[256], secret[256];
      int pid = 0;
      if (sscanf(line.c_str(), "%255s %255s %255s %d", host, addr, secret, &pid) != 4) {
        die("a remote shell reported '" + line + "'");
      }
      if (t_first_shell_ == 0) t_first_shell_ = now_s();
      launcher_pid_ = pid;
      open_link(host, addr, secret);
    }
  }

  void open_link(const std::string& host, const std::string& addr, const std::string& secret) {
    const size_t colon = addr.rfind(':');
    if (colon == std::string::npos) die("no port in " + addr);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(atoi(addr.c_str() + colon + 1)));
    if (inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr) != 1) die("bad address " + addr);
    // A loopback connect completes at once while the backlog has room.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die_errno("socket");
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) die_errno("connect " + addr);
    if (fcntl(fd, F_SETFL, O_NONBLOCK) != 0) die_errno("fcntl");
    // As the agent's link: small frames leave at once.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const auto tag = static_cast<uint32_t>(links_.size());
    if (links_.size() == static_cast<size_t>(hosts_)) die("more remote shells than hosts");
    links_.emplace_back();
    Link& l = links_.back();
    l.fd = fd;
    l.host = host;
    watch(fd, EPOLLIN, tag, EPOLL_CTL_ADD);
    zr::AgentHello hello;
    hello.software_version = ZAVARE_VERSION;
    hello.secret.assign(secret.begin(), secret.end());
    hello.host = host;
    send(tag, zr::encode(hello));
  }

  // Frames of one step leave together; flush() sends them.
  void queue(uint32_t tag, const std::vector<uint8_t>& frame) {
    Link& l = links_[tag];
    l.out.insert(l.out.end(), frame.begin(), frame.end());
  }

  void send(uint32_t tag, const std::vector<uint8_t>& frame) {
    Link& l = links_[tag];
    const bool idle = l.out_head == l.out.size();
    queue(tag, frame);
    if (idle) flush(tag);
  }

  void flush(uint32_t tag) {
    Link& l = links_[tag];
    while (l.out_head < l.out.size()) {
      const ssize_t n = ::send(l.fd, l.out.data() + l.out_head, l.out.size() - l.out_head, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        watch(l.fd, EPOLLIN | EPOLLOUT, tag, EPOLL_CTL_MOD);
        return;
      }
      if (n < 0) die_errno("send to the launcher (" + l.host + ")");
      l.out_head += static_cast<size_t>(n);
    }
    l.out.clear();
    l.out_head = 0;
    watch(l.fd, EPOLLIN, tag, EPOLL_CTL_MOD);
  }

  void heartbeats() {
    const std::vector<uint8_t> beat = zr::encode(zr::Heartbeat{});
    for (size_t i = 0; i < links_.size(); ++i) {
      if (links_[i].phase != Phase::kEnded) send(static_cast<uint32_t>(i), beat);
    }
  }

  void receive(uint32_t tag) {
    for (;;) {
      Link& l = links_[tag];
      if (l.phase == Phase::kEnded) return;
      const ssize_t n = read(l.fd, scratch_.data(), scratch_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n < 0) die_errno("read from the launcher (" + l.host + ")");
      if (n == 0) die("the launcher closed the link of " + l.host + " before END");
      consume(tag, scratch_.data(), static_cast<size_t>(n));
    }
  }

  void consume(uint32_t tag, const uint8_t* p, size_t n) {
    while (n > 0) {
      Link& l = links_[tag];
      if (l.header_got < sizeof l.header) {
        const size_t k = std::min(n, sizeof l.header - l.header_got);
        memcpy(l.header + l.header_got, p, k);
        l.header_got += k;
        p += k;
        n -= k;
        if (l.header_got < sizeof l.header) return;
        const uint32_t len = pmgr::get_be32(l.header);
        if (len == 0) die("an empty frame from the launcher");
        l.payload_len = len - 1;
        l.payload_got = 0;
        l.streaming_table = l.header[4] == static_cast<uint8_t>(zr::FrameType::kReply);
        if (l.streaming_table) {
          if (l.payload_len != 4 + static_cast<uint32_t>(l.nprocs) * kBlock) {
            die("a table of " + std::to_string(l.payload_len) + " bytes for " + std::to_string(l.nprocs) + " ranks");
          }
        } else {
          l.payload.clear();
        }
      }
      const size_t k = std::min(n, static_cast<size_t>(l.payload_len) - l.payload_got);
      if (l.streaming_table) {
        check_table(l, p, k);
      } else {
        l.payload.insert(l.payload.end(), p, p + k);
      }
      l.payload_got += k;
      p += k;
      n -= k;
      if (l.payload_got == l.payload_len) {
        l.header_got = 0;
        frame(tag);
      }
    }
  }

  // The table's bytes at payload offset l.payload_got (after its length).
  void check_table(const Link& l, const uint8_t* p, size_t k) {
    size_t at = l.payload_got;
    if (at < 4) {
      const size_t skip = std::min(k, 4 - at);
      p += skip;
      k -= skip;
      at += skip;
    }
    if (k > 0 && memcmp(p, expected_.data() + (at - 4), k) != 0) {
      die(l.host + ": the table differs from the blocks sent near rank " + std::to_string((at - 4) / kBlock));
    }
  }

  void frame(uint32_t tag) {
    Link& l = links_[tag];
    const auto type = static_cast<zr::FrameType>(l.header[4]);
    switch (type) {
      case zr::FrameType::kHeartbeat:
      case zr::FrameType::kStdin:  // rank 0's input: its rank takes nothing
        return;
      case zr::FrameType::kLaunch: {
        zr::Frame f;
        f.type = type;
        f.payload = std::move(l.payload);
        zr::Launch launch;
        std::string error;
        if (!zr::decode(f, &launch, &error)) die(l.host + ": LAUNCH: " + error);
        launched(tag, launch);
        return;
      }
      case zr::FrameType::kReply:
        expect(l, Phase::kLaunched, "REPLY");
        l.phase = Phase::kTabled;
        t_last_table_ = now_s();
        send(tag, zr::encode(zr::BarrierIn{}));
        return;
      case zr::FrameType::kBarrierRelease:
        expect(l, Phase::kTabled, "BARRIER_RELEASE");
        l.phase = Phase::kReleased;
        t_last_release_ = now_s();
        released(tag);
        return;
      case zr::FrameType::kEnd:
        expect(l, Phase::kReleased, "END");
        l.phase = Phase::kEnded;
        t_last_end_ = now_s();
        ++ended_;
        return;
      default:
        die(l.host + ": an unexpected " + std::string(zr::frame_type_name(type)) + " frame");
    }
  }

  static void expect(const Link& l, Phase phase, const char* what) {
    if (l.phase != phase) die(l.host + ": " + what + " out of order");
  }

  void launched(uint32_t tag, const zr::Launch& launch) {
    Link& l = links_[tag];
    expect(l, Phase::kLinked, "LAUNCH");
    l.phase = Phase::kLaunched;
    l.nprocs = launch.nprocs;
    if (expected_.empty()) {
      nprocs_ = launch.nprocs;
      expected_.resize(static_cast<size_t>(nprocs_) * kBlock);
      for (int32_t r = 0; r < nprocs_; ++r) {
        for (int i = 0; i < kBlock; ++i) expected_[static_cast<size_t>(r) * kBlock + static_cast<size_t>(i)] = block_byte(r, i);
      }
    }
    if (launch.nprocs != nprocs_) die(l.host + ": LAUNCH for another job size");
    for (const zr::LaunchRank& r : launch.ranks) l.ranks.push_back(r.rank);
    // Started in batches, connected one by one, then the host's hellos.
    zr::RanksStarted started;
    for (int32_t r : l.ranks) {
      started.ranks.push_back({r, kFakePidBase + r});
      if (started.ranks.size() == kStartedBatch) {
        queue(tag, zr::encode(started));
        started.ranks.clear();
      }
    }
    if (!started.ranks.empty()) queue(tag, zr::encode(started));
    for (int32_t r : l.ranks) queue(tag, zr::encode(zr::RankConnected{r}));
    zr::HostHellos hellos;
    for (int32_t r : l.ranks) {
      zr::RankHello h;
      h.rank = r;
      h.count = 0;
      h.pid = kFakePidBase + r;
      for (int i = 0; i < kBlock; ++i) h.addr.push_back(block_byte(r, i));
      hellos.hellos.push_back(std::move(h));
    }
    queue(tag, zr::encode(hellos));
    flush(tag);
    if (++launched_ == hosts_) t_all_launched_ = now_s();
    t_last_hellos_ = now_s();
  }

  void released(uint32_t tag) {
    Link& l = links_[tag];
    for (int32_t r : l.ranks) queue(tag, zr::encode(zr::RankFinalized{r}));
    for (int32_t r : l.ranks) {
      zr::RankExited e;
      e.rank = r;
      e.pid = kFakePidBase + r;
      e.kind = zr::RankExited::kExited;
      e.value = 0;
      queue(tag, zr::encode(e));
    }
    flush(tag);
  }

  int hosts_;
  int epfd_ = -1;
  int fifo_fd_ = -1;
  int fifo_keep_ = -1;
  std::string fifo_text_;
  std::vector<Link> links_;
  std::vector<uint8_t> scratch_;
  std::vector<uint8_t> expected_;  // the table every host must get
  int launcher_pid_ = 0;
  int launched_ = 0;
  int ended_ = 0;
  int32_t nprocs_ = 0;
  double started_ = now_s();
  double t_first_shell_ = 0, t_all_launched_ = 0, t_last_hellos_ = 0, t_last_table_ = 0;
  double t_last_release_ = 0, t_last_end_ = 0;
  long hwm_kb_ = 0, rss_kb_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: agent_loadgen FIFO HOSTS\n");
    return 2;
  }
  const int hosts = atoi(argv[2]);
  if (hosts < 1) die("bad host count");
  rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) die_errno("getrlimit");
  const rlim_t need = static_cast<rlim_t>(hosts) + 64;
  if (lim.rlim_cur < need) {
    lim.rlim_cur = std::min(need, lim.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) die_errno("setrlimit");
  }
  Agents agents(argv[1], hosts);
  agents.run();
  agents.print();
  return 0;
}
