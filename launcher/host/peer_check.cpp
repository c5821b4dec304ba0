#include "peer_check.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace zr {

namespace {

// How long the kernel may take to answer one sock_diag request; it answers
// from inside the send, so this only guards against the unexpected.
constexpr int kNetlinkWaitMs = 1000;
// Bounds of the descendant walk.
constexpr size_t kMaxDescendants = 4096;
constexpr size_t kMaxProcEntries = 1 << 20;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

class Dir {
 public:
  explicit Dir(const std::string& path)
      : fd_(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
        dir_(fd_ >= 0 ? fdopendir(fd_) : nullptr) {
    if (dir_ == nullptr && fd_ >= 0) close(fd_);
  }
  ~Dir() {
    if (dir_ != nullptr) closedir(dir_);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  DIR* get() const { return dir_; }

 private:
  int fd_;
  DIR* dir_;
};

bool read_small_file(const std::string& path, std::string* text) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  text->clear();
  char buf[4096];
  for (;;) {
    const ssize_t k = read(fd.get(), buf, sizeof buf);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return false;
    if (k == 0) return true;
    text->append(buf, static_cast<size_t>(k));
  }
}

// One sock_diag socket serves every lookup of the process: opening and
// closing one per connection cost as much as the lookup itself.
class DiagSocket {
 public:
  // Sends one request; false when no socket can be opened or the send fails.
  bool send(const void* msg, size_t len) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0) fd_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
      if (fd_ < 0) return false;
      sockaddr_nl kernel;
      memset(&kernel, 0, sizeof kernel);
      kernel.nl_family = AF_NETLINK;
      ssize_t sent;
      do {
        sent = sendto(fd_, msg, len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
      } while (sent < 0 && errno == EINTR);
      if (sent == static_cast<ssize_t>(len)) return true;
      reset();  // a socket gone bad is replaced once
    }
    return false;
  }
  // The kernel answers from inside the send: the reply is normally queued
  // already, and the wait only guards against the unexpected.
  ssize_t receive(void* buf, size_t len) {
    for (;;) {
      const ssize_t k = recv(fd_, buf, len, MSG_DONTWAIT);
      if (k >= 0) return k;
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return -1;
      pollfd p{fd_, POLLIN, 0};
      const int ready = poll(&p, 1, kNetlinkWaitMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return -1;
    }
  }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  uint32_t next_seq() { return ++seq_; }

 private:
  int fd_ = -1;
  uint32_t seq_ = 0;
};

std::mutex diag_mutex;
DiagSocket diag_socket;

// The exact lookup of one TCP socket by its 4-tuple: the kernel answers
// with the socket whose own address is `peer` and whose remote is `local`.
// Returns false when sock_diag itself is unavailable, true with *inode (0
// when there is no such socket) otherwise.
bool sock_diag_lookup(const sockaddr_in& local, const sockaddr_in& peer,
                      ino_t* inode) {
  std::lock_guard<std::mutex> hold(diag_mutex);
  DiagSocket& diag = diag_socket;

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg;
  memset(&msg, 0, sizeof msg);
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = diag.next_seq();
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = peer.sin_port;
  msg.req.id.idiag_dport = local.sin_port;
  msg.req.id.idiag_src[0] = peer.sin_addr.s_addr;
  msg.req.id.idiag_dst[0] = local.sin_addr.s_addr;
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (!diag.send(&msg, sizeof msg)) return false;

  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    const ssize_t k = diag.receive(buf, sizeof buf);
    if (k <= 0) {
      // Whatever is late to arrive must not answer the next request.
      diag.reset();
      return false;
    }
    const size_t len = static_cast<size_t>(k);
    for (size_t off = 0; off + sizeof(nlmsghdr) <= len;) {
      const nlmsghdr* h = reinterpret_cast<const nlmsghdr*>(buf + off);
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > len - off) break;
      off += NLMSG_ALIGN(h->nlmsg_len);
      if (h->nlmsg_seq != msg.nlh.nlmsg_seq) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return false;
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (e->error == -ENOENT) {
          *inode = 0;
          return true;
        }
        return false;  // e.g. the request is not supported here
      }
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
          h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        *inode = d->idiag_inode;
        return true;
      }
      if (h->nlmsg_type == NLMSG_DONE) {
        *inode = 0;
        return true;
      }
    }
  }
}

bool parse_hex_u32(const std::string& s, size_t begin, size_t end,
                   uint32_t* out) {
  if (begin >= end) return false;
  auto [p, ec] = std::from_chars(s.data() + begin, s.data() + end, *out, 16);
  return ec == std::errc() && p == s.data() + end;
}

// "0100007F:1F90" as the kernel prints it: the address word as it lies in
// memory, then the port in host order.
bool parse_endpoint(const std::string& field, uint32_t* addr, uint16_t* port) {
  const size_t colon = field.find(':');
  if (colon != 8 || field.size() != 13) return false;
  uint32_t p = 0;
  if (!parse_hex_u32(field, 0, colon, addr) ||
      !parse_hex_u32(field, colon + 1, field.size(), &p) || p > 0xffff) {
    return false;
  }
  *port = static_cast<uint16_t>(p);
  return true;
}

ino_t inode_from_fd_link(const char* link) {
  constexpr char kPrefix[] = "socket:[";
  const size_t n = strlen(link);
  if (n < sizeof kPrefix || strncmp(link, kPrefix, sizeof kPrefix - 1) != 0 ||
      link[n - 1] != ']') {
    return 0;
  }
  unsigned long long v = 0;
  const char* first = link + sizeof kPrefix - 1;
  auto [p, ec] = std::from_chars(first, link + n - 1, v);
  if (ec != std::errc() || p != link + n - 1) return 0;
  return static_cast<ino_t>(v);
}

bool holds_socket(pid_t pid, ino_t inode) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  Dir d(dir);
  if (d.get() == nullptr) return false;
  // The connection is normally the newest descriptor of its process:
  // looking from the highest number down, one link read usually decides.
  std::vector<int> fds;
  while (dirent* e = readdir(d.get())) {
    int fd = 0;
    const char* end = e->d_name + strlen(e->d_name);
    auto [p, ec] = std::from_chars(e->d_name, end, fd);
    if (ec == std::errc() && p == end) fds.push_back(fd);
  }
  std::sort(fds.begin(), fds.end(), std::greater<int>());
  char name[16];
  char link[64];
  for (int fd : fds) {
    auto [end, ec] = std::to_chars(name, name + sizeof name - 1, fd);
    *end = '\0';
    const ssize_t k = readlinkat(dirfd(d.get()), name, link, sizeof link - 1);
    if (k <= 0) continue;
    link[k] = '\0';
    if (inode_from_fd_link(link) == inode) return true;
  }
  return false;
}

// The parent of every process, from /proc/<pid>/stat ("pid (comm) S ppid";
// comm may hold blanks and parentheses, so look after its last ')').
std::unordered_map<pid_t, std::vector<pid_t>> children_by_parent() {
  std::unordered_map<pid_t, std::vector<pid_t>> children;
  Dir proc("/proc");
  if (proc.get() == nullptr) return children;
  std::string stat;
  size_t seen = 0;
  while (dirent* e = readdir(proc.get())) {
    if (++seen > kMaxProcEntries) break;
    pid_t pid = 0;
    const char* name = e->d_name;
    const char* end = name + strlen(name);
    auto [p, ec] = std::from_chars(name, end, pid);
    if (ec != std::errc() || p != end || pid <= 0) continue;
    if (!read_small_file(std::string("/proc/") + name + "/stat", &stat)) {
      continue;
    }
    const size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    // ") S ppid ..."
    const char* q = stat.c_str() + close_paren + 1;
    char state = 0;
    int ppid = 0;
    if (sscanf(q, " %c %d", &state, &ppid) != 2) continue;
    children[static_cast<pid_t>(ppid)].push_back(pid);
  }
  return children;
}

}  // namespace

ino_t find_inode_in_proc_net_tcp(const std::string& text,
                                 const sockaddr_in& local,
                                 const sockaddr_in& peer) {
  const uint32_t want_local_addr = peer.sin_addr.s_addr;
  const uint16_t want_local_port = ntohs(peer.sin_port);
  const uint32_t want_rem_addr = local.sin_addr.s_addr;
  const uint16_t want_rem_port = ntohs(local.sin_port);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    // Fields: sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    std::string fields[10];
    size_t n = 0;
    size_t i = pos;
    while (n < 10) {
      while (i < eol && (text[i] == ' ' || text[i] == '\t')) ++i;
      if (i >= eol) break;
      const size_t start = i;
      while (i < eol && text[i] != ' ' && text[i] != '\t') ++i;
      fields[n++] = text.substr(start, i - start);
    }
    pos = eol + 1;
    if (n < 10) continue;
    uint32_t la = 0, ra = 0;
    uint16_t lp = 0, rp = 0;
    if (!parse_endpoint(fields[1], &la, &lp) ||
        !parse_endpoint(fields[2], &ra, &rp)) {
      continue;  // the header line among others
    }
    if (la != want_local_addr || lp != want_local_port ||
        ra != want_rem_addr || rp != want_rem_port) {
      continue;
    }
    unsigned long long inode = 0;
    const std::string& f = fields[9];
    auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), inode);
    if (ec != std::errc() || p != f.data() + f.size()) return 0;
    return static_cast<ino_t>(inode);
  }
  return 0;
}

ino_t peer_socket_inode(const sockaddr_in& local, const sockaddr_in& peer) {
  ino_t inode = 0;
  if (sock_diag_lookup(local, peer, &inode)) return inode;
  std::string text;
  if (!read_small_file("/proc/net/tcp", &text)) return 0;
  return find_inode_in_proc_net_tcp(text, local, peer);
}

bool process_tree_holds_socket(pid_t pid, ino_t inode) {
  if (pid <= 0 || inode == 0) return false;
  // The normal case: the rank's own process made the connection.
  if (holds_socket(pid, inode)) return true;
  // A wrapper (a shell script, a tool) may have started the real program.
  const auto children = children_by_parent();
  std::deque<pid_t> todo{pid};
  std::unordered_set<pid_t> visited{pid};
  while (!todo.empty() && visited.size() <= kMaxDescendants) {
    const pid_t parent = todo.front();
    todo.pop_front();
    const auto it = children.find(parent);
    if (it == children.end()) continue;
    for (pid_t child : it->second) {
      if (!visited.insert(child).second) continue;
      if (holds_socket(child, inode)) return true;
      todo.push_back(child);
    }
  }
  return false;
}

bool is_local_address(in_addr_t addr) {
  if ((ntohl(addr) >> 24) == 127) return true;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    found = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr ==
            addr;
  }
  freeifaddrs(list);
  return found;
}

}  // namespace zr
