// What one rank's start-up steps cost when each is done alone, many times
// over in one process: the pieces the whole-job figures are made of, on
// both sides of the connection. Prints "step cpu_us wall_us" lines
// (medians per operation) for bench/breakdown.py.
//
//   step_cost [REPEATS] [NOOP_PROGRAM]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "peer_check.hpp"
#include "rank_spawner.hpp"

extern char** environ;

namespace {

int64_t thread_cpu_ns() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

int64_t mono_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

void die(const char* what) {
  perror(what);
  exit(1);
}

// Median CPU and wall time of one call of `op`, in microseconds.
void measure(const char* name, int repeats, const std::function<void()>& op) {
  std::vector<double> cpu, wall;
  for (int i = 0; i < repeats; ++i) {
    const int64_t c0 = thread_cpu_ns(), w0 = mono_ns();
    op();
    cpu.push_back(static_cast<double>(thread_cpu_ns() - c0) / 1000.0);
    wall.push_back(static_cast<double>(mono_ns() - w0) / 1000.0);
  }
  std::sort(cpu.begin(), cpu.end());
  std::sort(wall.begin(), wall.end());
  printf("%s %.2f %.2f\n", name, cpu[cpu.size() / 2], wall[wall.size() / 2]);
  fflush(stdout);
}

void* nothing(void*) { return nullptr; }

struct Listener {
  int fd;
  sockaddr_in addr;
};

Listener listen_loopback() {
  Listener l;
  l.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l.fd < 0) die("socket");
  memset(&l.addr, 0, sizeof l.addr);
  l.addr.sin_family = AF_INET;
  l.addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof l.addr;
  if (bind(l.fd, reinterpret_cast<sockaddr*>(&l.addr), len) != 0) die("bind");
  if (listen(l.fd, 128) != 0) die("listen");
  if (getsockname(l.fd, reinterpret_cast<sockaddr*>(&l.addr), &len) != 0) die("getsockname");
  return l;
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? atoi(argv[1]) : 2000;
  const char* noop = argc > 2 ? argv[2] : nullptr;

  // Rank side.
  measure("rank.pipe2_close", repeats, [] {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) die("pipe2");
    close(p[0]);
    close(p[1]);
  });
  measure("rank.thread_create_join", repeats, [] {
    pthread_t t;
    if (pthread_create(&t, nullptr, nothing, nullptr) != 0) die("pthread_create");
    pthread_join(t, nullptr);
  });
  measure("rank.thread_create_join_64k", repeats, [] {
    pthread_attr_t a;
    pthread_attr_init(&a);
    pthread_attr_setstacksize(&a, 64 * 1024);
    pthread_t t;
    if (pthread_create(&t, &a, nothing, nullptr) != 0) die("pthread_create");
    pthread_join(t, nullptr);
    pthread_attr_destroy(&a);
  });

  Listener l = listen_loopback();
  // Both ends of one rank connection, nothing sent: socket, connect,
  // accept, close on each side.
  measure("both.connect_accept_close", repeats, [&] {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c < 0) die("socket");
    if (connect(c, reinterpret_cast<sockaddr*>(&l.addr), sizeof l.addr) != 0) die("connect");
    int a = accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (a < 0) die("accept4");
    close(c);
    close(a);
  });

  // Launcher side: the peer check of one connection whose other end this
  // process holds, as the launcher checks a rank's.
  {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c < 0) die("socket");
    if (connect(c, reinterpret_cast<sockaddr*>(&l.addr), sizeof l.addr) != 0) die("connect");
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof peer;
    int a = accept4(l.fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (a < 0) die("accept4");
    len = sizeof local;
    getsockname(a, reinterpret_cast<sockaddr*>(&local), &len);
    ino_t inode = 0;
    measure("launcher.peer_socket_inode", repeats,
            [&] { inode = zr::peer_socket_inode(local, peer); });
    if (inode == 0) die("peer_socket_inode found nothing");
    measure("launcher.process_tree_holds_socket", repeats, [&] {
      if (!zr::process_tree_holds_socket(getpid(), inode)) die("process_tree_holds_socket");
    });
    close(a);
    close(c);
  }

  // Launcher side: starting one no-op and reaping it, with the launcher's
  // spawner, against a bare fork and exec.
  if (noop != nullptr) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    const std::vector<std::string> args{noop};
    const int spawns = std::max(1, repeats / 10);
    measure("launcher.spawn_process_reap", spawns, [&] {
      pid_t pid = zr::spawn_process(args, env);
      if (pid < 0) die("spawn_process");
      waitpid(pid, nullptr, 0);
    });
    measure("floor.fork_exec_reap", spawns, [&] {
      pid_t pid = fork();
      if (pid == 0) {
        execl(noop, noop, static_cast<char*>(nullptr));
        _exit(127);
      }
      if (pid < 0) die("fork");
      waitpid(pid, nullptr, 0);
    });
  }
  return 0;
}
