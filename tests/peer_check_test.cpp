#include "peer_check.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace zr {
namespace {

sockaddr_in endpoint(const char* addr, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, addr, &a.sin_addr);
  return a;
}

// Both ends of one loopback connection, owned by this process.
class LoopbackConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener_, 0);
    sockaddr_in any = endpoint("127.0.0.1", 0);
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(listen(listener_, 4), 0);
    socklen_t len = sizeof any;
    ASSERT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&any), &len),
              0);
    client_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client_, 0);
    ASSERT_EQ(connect(client_, reinterpret_cast<sockaddr*>(&any), sizeof any),
              0);
    server_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(server_, 0);
    len = sizeof local_;
    ASSERT_EQ(getsockname(server_, reinterpret_cast<sockaddr*>(&local_), &len),
              0);
    len = sizeof peer_;
    ASSERT_EQ(getpeername(server_, reinterpret_cast<sockaddr*>(&peer_), &len),
              0);
    struct stat st;
    ASSERT_EQ(fstat(client_, &st), 0);
    client_inode_ = st.st_ino;
    ASSERT_EQ(fstat(server_, &st), 0);
    server_inode_ = st.st_ino;
  }
  void TearDown() override {
    for (int fd : {client_, server_, listener_}) {
      if (fd >= 0) close(fd);
    }
  }

  int listener_ = -1, client_ = -1, server_ = -1;
  sockaddr_in local_{}, peer_{};  // as the accepting side sees them
  ino_t client_inode_ = 0, server_inode_ = 0;
};

TEST_F(LoopbackConnection, FindsThePeersSocket) {
  EXPECT_EQ(peer_socket_inode(local_, peer_), client_inode_);
  // Asked the other way round, it is the accepting end.
  EXPECT_EQ(peer_socket_inode(peer_, local_), server_inode_);
  sockaddr_in wrong_port = peer_;
  wrong_port.sin_port = htons(ntohs(peer_.sin_port) ^ 1);
  EXPECT_EQ(peer_socket_inode(local_, wrong_port), 0u);
  sockaddr_in wrong_addr = peer_;
  inet_pton(AF_INET, "127.0.0.2", &wrong_addr.sin_addr);
  EXPECT_EQ(peer_socket_inode(local_, wrong_addr), 0u);
}

TEST_F(LoopbackConnection, ProcNetTcpParserAgreesWithTheKernel) {
  std::ifstream in("/proc/net/tcp");
  std::stringstream text;
  text << in.rdbuf();
  ASSERT_FALSE(text.str().empty());
  EXPECT_EQ(find_inode_in_proc_net_tcp(text.str(), local_, peer_),
            client_inode_);
  EXPECT_EQ(find_inode_in_proc_net_tcp(text.str(), peer_, local_),
            server_inode_);
}

// A forked process that waits until the test closes `release`, then exits.
pid_t hold_until_released(int release_read, int release_write) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(30);  // never outlives a test that went wrong
    close(release_write);
    char c;
    while (read(release_read, &c, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  return pid;
}

TEST_F(LoopbackConnection, ProcessTreeHoldsSocket) {
  EXPECT_TRUE(process_tree_holds_socket(getpid(), client_inode_));
  EXPECT_FALSE(process_tree_holds_socket(getpid(), 1));
  EXPECT_FALSE(process_tree_holds_socket(getpid(), 0));

  int release[2];
  ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);

  // A wrapper that does not hold the socket itself but whose child does.
  const pid_t wrapper = fork();
  ASSERT_GE(wrapper, 0);
  if (wrapper == 0) {
    alarm(30);
    close(ready[0]);
    const pid_t inner = hold_until_released(release[0], release[1]);
    for (int fd : {client_, server_, listener_, release[1]}) close(fd);
    const char ok = inner > 0 ? 'y' : 'n';
    (void)!write(ready[1], &ok, 1);
    char c;
    while (read(release[0], &c, 1) < 0 && errno == EINTR) {
    }
    int status;
    waitpid(inner, &status, 0);
    _exit(0);
  }
  // A process that let go of every descriptor of the connection.
  const pid_t stranger = fork();
  ASSERT_GE(stranger, 0);
  if (stranger == 0) {
    alarm(30);
    for (int fd : {client_, server_, listener_, release[1]}) close(fd);
    const char ok = 'y';
    (void)!write(ready[1], &ok, 1);
    char c;
    while (read(release[0], &c, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  close(ready[1]);
  char got[2] = {0, 0};
  size_t have = 0;
  while (have < 2) {
    const ssize_t k = read(ready[0], got + have, 2 - have);
    if (k <= 0) break;
    have += static_cast<size_t>(k);
  }
  close(ready[0]);
  ASSERT_EQ(have, 2u);

  EXPECT_TRUE(process_tree_holds_socket(wrapper, client_inode_));
  EXPECT_FALSE(process_tree_holds_socket(stranger, client_inode_));

  close(release[1]);
  close(release[0]);
  for (pid_t pid : {wrapper, stranger}) {
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
  }
}

TEST(FindInodeInProcNetTcp, MatchesTheExactTuple) {
  // Launcher at 127.0.0.1:8080 (1F90); ranks' connections from 127.0.0.1
  // and 127.0.0.2 (0200007F in memory order on this little-endian machine).
  const std::string text =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
      "retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 "
      "00000000  1000        0 111 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 "
      "00000000  1000        0 222 1 0000000000000000 20 4 30 10 -1\n"
      "   2: 0100007F:D431 0100007F:1F90 01 00000000:00000000 00:00000000 "
      "00000000  1000        0 333 1 0000000000000000 20 4 30 10 -1\n"
      "   3: 0200007F:D431 0100007F:1F90 01 00000000:00000000 00:00000000 "
      "00000000  1000        0 444 1 0000000000000000 20 4 30 10 -1\n"
      "   4: 0100007F:D432 0100007F:1F90 06 00000000:00000000 03:00000F6B "
      "00000000     0        0 0 3 0000000000000000\n";
  const sockaddr_in launcher = endpoint("127.0.0.1", 8080);
  EXPECT_EQ(find_inode_in_proc_net_tcp(text, launcher,
                                       endpoint("127.0.0.1", 0xD431)),
            333u);
  EXPECT_EQ(find_inode_in_proc_net_tcp(text, launcher,
                                       endpoint("127.0.0.2", 0xD431)),
            444u);
  // The accepting side's line is never taken for the peer's.
  EXPECT_EQ(find_inode_in_proc_net_tcp(text, endpoint("127.0.0.1", 0xD431),
                                       launcher),
            222u);
  EXPECT_EQ(find_inode_in_proc_net_tcp(text, launcher,
                                       endpoint("127.0.0.1", 0x31D4)),
            0u);
  // A socket in TIME_WAIT has no owner: inode 0.
  EXPECT_EQ(find_inode_in_proc_net_tcp(text, launcher,
                                       endpoint("127.0.0.1", 0xD432)),
            0u);
  EXPECT_EQ(find_inode_in_proc_net_tcp("", launcher, launcher), 0u);
  EXPECT_EQ(find_inode_in_proc_net_tcp("garbage\n  0: zz:zz yy:yy\n", launcher,
                                       launcher),
            0u);
}

TEST(IsLocalAddress, LoopbackInterfacesAndOthers) {
  in_addr_t a;
  for (const char* text : {"127.0.0.1", "127.1.2.3", "127.255.255.254"}) {
    inet_pton(AF_INET, text, &a);
    EXPECT_TRUE(is_local_address(a)) << text;
  }
  for (const char* text : {"192.0.2.1", "128.0.0.1", "0.0.0.0"}) {
    inet_pton(AF_INET, text, &a);
    EXPECT_FALSE(is_local_address(a)) << text;
  }
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const in_addr_t own =
        reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    EXPECT_TRUE(is_local_address(own)) << i->ifa_name;
  }
  freeifaddrs(list);
}

}  // namespace
}  // namespace zr
