// A stand-in for ssh in the launcher's tests:
//
//   fake_rsh [--log FILE] [--fail HOST] [--mark TAG] [--via HOST=SOCKET]... HOST WORD...
//   fake_rsh --serve SOCKET
//
// Like ssh, it joins the words after HOST with single spaces and hands the
// result to "sh -c" on the host, in a fresh environment, in another
// directory than the caller's and in a session of its own; it passes its
// standard input through, so the command reads end of input once this
// process ends or its own input ends; and it exits with the command's
// status, or 255 when the command was killed or could not be started.
//
//   --log FILE        append each HOST to FILE
//   --fail HOST       for this HOST, fail the way ssh does for an
//                     unreachable host (a message and status 255)
//   --mark TAG        for commands run here (not through --via), put
//                     FAKE_RSH_MARK=TAG@HOST into the remote environment,
//                     where all they start inherit it (as ssh leaves
//                     SSH_CONNECTION): a test tells by it what runs for
//                     which host on this machine
//   --via H=SOCKET    run the command for host H through the server at
//                     SOCKET, as ssh goes through the host's sshd
//   --serve SOCKET    be that server: run inside the host (a network
//                     namespace) and start each command asked for there
//
// A command started through a server is no descendant of the caller, as on
// a real remote host: nothing of the launcher's process handling (parent-
// death signal, process group, reaping) reaches it. Without one the
// command runs here, in a session of its own.
//
// The remote environment turns the job's switches on, as a careless login
// profile might: the launcher must set or clear them itself.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

constexpr size_t kMaxLine = 1 << 20;

[[noreturn]] void fail(const std::string& what) {
  fprintf(stderr, "fake_rsh: %s: %s\n", what.c_str(), strerror(errno));
  _exit(255);
}

bool write_all(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t k = write(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool read_all(int fd, void* data, size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t k = read(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

int exit_status_of(int wait_status) { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 255; }

// Starts "sh -c line" as the remote side of a session, with these as its
// standard input, output and error.
pid_t start_command(const std::string& line, const std::string& mark, int in, int out, int err) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  setsid();
  if (chdir("/") != 0) fail("chdir /");
  dup2(in, STDIN_FILENO);
  dup2(out, STDOUT_FILENO);
  dup2(err, STDERR_FILENO);
  signal(SIGPIPE, SIG_DFL);
  signal(SIGCHLD, SIG_DFL);
  const std::string marked = "FAKE_RSH_MARK=" + mark;
  const char* env[] = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/", "USE_TOTALVIEW=1",
                       "DOZIDU_AGGR_ENABLE=1", mark.empty() ? nullptr : marked.c_str(), nullptr};
  const char* args[] = {"sh", "-c", line.c_str(), nullptr};
  execve("/bin/sh", const_cast<char**>(args), const_cast<char**>(env));
  fail("execve /bin/sh");
}

// The server's side of one connection: the command line, and standard
// input, output and error passed as descriptors; the command's status goes
// back as four bytes once it ends.
[[noreturn]] void serve_session(int conn) {
  signal(SIGCHLD, SIG_DFL);
  uint32_t len = 0;
  int fds[3];
  char control[CMSG_SPACE(sizeof fds)];
  iovec iov{&len, sizeof len};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (recvmsg(conn, &msg, MSG_CMSG_CLOEXEC) != static_cast<ssize_t>(sizeof len)) fail("recvmsg");
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  if (c == nullptr || c->cmsg_type != SCM_RIGHTS || c->cmsg_len != CMSG_LEN(sizeof fds)) {
    errno = EPROTO;
    fail("recvmsg");
  }
  memcpy(fds, CMSG_DATA(c), sizeof fds);
  if (len > kMaxLine) {
    errno = EMSGSIZE;
    fail("command line");
  }
  std::string line(len, '\0');
  if (!read_all(conn, line.data(), len)) fail("read command line");
  const pid_t pid = start_command(line, "", fds[0], fds[1], fds[2]);
  if (pid < 0) fail("fork");
  for (int fd : fds) close(fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const uint32_t code = static_cast<uint32_t>(exit_status_of(status));
  write_all(conn, &code, sizeof code);
  _exit(0);
}

sockaddr_un socket_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    fail(path);
  }
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

[[noreturn]] void serve(const std::string& path) {
  // A daemon, as sshd is: nothing sent to the caller's session reaches it.
  setsid();
  // Sessions are reaped by the kernel; each waits for its own command.
  signal(SIGCHLD, SIG_IGN);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  const sockaddr_un addr = socket_address(path);
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) fail("bind " + path);
  if (listen(fd, 128) != 0) fail("listen");
  for (;;) {
    const int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      fail("accept4");
    }
    const pid_t pid = fork();
    if (pid == 0) {
      close(fd);
      serve_session(conn);
    }
    close(conn);
  }
}

// Asks the server at path to run line with `in` as its standard input and
// this process's output and error; returns the connection, on which the
// status arrives. A server still starting is waited for a little.
int ask_server(const std::string& path, const std::string& line, int in) {
  const sockaddr_un addr = socket_address(path);
  int fd = -1;
  for (int tries = 0;; ++tries) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    if ((errno != ENOENT && errno != ECONNREFUSED) || tries >= 100) fail("connect " + path);
    close(fd);
    const timespec pause{0, 50 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  const uint32_t len = static_cast<uint32_t>(line.size());
  int fds[3] = {in, STDOUT_FILENO, STDERR_FILENO};
  char control[CMSG_SPACE(sizeof fds)] = {};
  iovec iov{const_cast<uint32_t*>(&len), sizeof len};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof fds);
  memcpy(CMSG_DATA(c), fds, sizeof fds);
  if (sendmsg(fd, &msg, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof len)) fail("sendmsg");
  if (!write_all(fd, line.data(), line.size())) fail("send command line");
  return fd;
}

// Passes standard input to `feed` until the command ends, which `done`
// tells: a pidfd of a local command, or the server's connection.
int relay(int feed, int done, pid_t local) {
  bool input_open = true;
  for (;;) {
    pollfd fds[2] = {{done, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (poll(fds, input_open ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    if (fds[0].revents != 0) break;
    if (!input_open || fds[1].revents == 0) continue;
    char buf[4096];
    const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A command that closed its input takes no more of it.
    if (n > 0 && feed >= 0 && !write_all(feed, buf, static_cast<size_t>(n))) {
      close(feed);
      feed = -1;
    }
    if (n <= 0) {
      input_open = false;
      if (feed >= 0) close(feed);
      feed = -1;
    }
  }
  if (local > 0) {
    int status = 0;
    while (waitpid(local, &status, 0) < 0 && errno == EINTR) {
    }
    return exit_status_of(status);
  }
  uint32_t code = 255;
  return read_all(done, &code, sizeof code) ? static_cast<int>(code) : 255;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--serve") serve(argv[2]);
  std::string log, fail_host, mark;
  std::vector<std::pair<std::string, std::string>> via;
  int i = 1;
  for (; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--log") {
      log = argv[i + 1];
    } else if (opt == "--fail") {
      fail_host = argv[i + 1];
    } else if (opt == "--mark") {
      mark = argv[i + 1];
    } else if (opt == "--via") {
      const std::string pair = argv[i + 1];
      const size_t eq = pair.find('=');
      if (eq == std::string::npos) {
        fprintf(stderr, "fake_rsh: --via wants HOST=SOCKET, not %s\n", pair.c_str());
        return 255;
      }
      via.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
    } else {
      break;
    }
  }
  if (i >= argc) {
    fprintf(stderr, "usage: fake_rsh [--log FILE] [--fail HOST] [--mark TAG] [--via HOST=SOCKET]... HOST WORD...\n");
    return 255;
  }
  const std::string host = argv[i++];
  std::string line;
  for (; i < argc; ++i) line += (line.empty() ? "" : " ") + std::string(argv[i]);

  if (!log.empty()) {
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) fail("open " + log);
    const std::string entry = host + "\n";
    write_all(fd, entry.data(), entry.size());
    close(fd);
  }
  if (host == fail_host) {
    fprintf(stderr, "ssh: connect to host %s port 22: Connection refused\n", host.c_str());
    return 255;
  }
  signal(SIGPIPE, SIG_IGN);
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) fail("pipe2");
  for (const auto& [h, socket_path] : via) {
    if (h != host) continue;
    const int conn = ask_server(socket_path, line, in[0]);
    close(in[0]);
    return relay(in[1], conn, -1);
  }
  const pid_t pid =
      start_command(line, mark.empty() ? "" : mark + "@" + host, in[0], STDOUT_FILENO, STDERR_FILENO);
  if (pid < 0) fail("fork");
  close(in[0]);
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) fail("pidfd_open");
  return relay(in[1], pidfd, pid);
}
