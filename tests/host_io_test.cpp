// The host layer's descriptor plumbing: status flags, and listening and
// accepting.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fd_flags.hpp"
#include "tcp_listener.hpp"

namespace zr {
namespace {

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

}  // namespace
}  // namespace zr
