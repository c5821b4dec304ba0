/*
 * The physical floors under the launcher's traffic, over one loopback TCP
 * connection between two processes with plain blocking sockets:
 *
 *   pingpong COUNT         one byte there and back, COUNT times
 *                          ->  "rtt_us median=M mean=A"
 *   pingpong --cpus A,B COUNT
 *                          the same with this process on CPU A and the
 *                          other on CPU B (the same CPU, or two)
 *   pingpong --bulk MIB    MIB mebibytes one way, as fast as they go
 *                          ->  "bulk_bytes_per_s=B"
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define WARMUP 1000

static double now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}

static int by_value(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

static void die(const char *call) {
  fprintf(stderr, "%s: %s\n", call, strerror(errno));
  exit(1);
}

static void one_byte(int fd, int sending) {
  char byte = 'p';
  ssize_t n = sending ? write(fd, &byte, 1) : read(fd, &byte, 1);
  if (n != 1) die(sending ? "write" : "read");
}

/* Sends MIB mebibytes to the other process and returns bytes per second,
 * counted until the receiver has read the last byte and said so. */
static double bulk(int fd, long mib) {
  static char chunk[1 << 16];
  memset(chunk, 'x', sizeof chunk);
  const long total = mib << 20;
  const double t0 = now_us();
  for (long sent = 0; sent < total;) {
    ssize_t k = write(fd, chunk, sizeof chunk);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) die("write");
    sent += k;
  }
  one_byte(fd, 0);
  return (double)total / ((now_us() - t0) / 1e6);
}

static void drain_then_ack(int fd, long mib) {
  static char chunk[1 << 16];
  const long total = mib << 20;
  for (long got = 0; got < total;) {
    ssize_t k = read(fd, chunk, sizeof chunk);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) die("read");
    got += k;
  }
  one_byte(fd, 1);
}

static void pin(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) die("sched_setaffinity");
}

int main(int argc, char **argv) {
  const int bulk_mode = argc > 2 && strcmp(argv[1], "--bulk") == 0;
  int cpu_here = -1, cpu_there = -1;
  if (argc > 3 && strcmp(argv[1], "--cpus") == 0 &&
      sscanf(argv[2], "%d,%d", &cpu_here, &cpu_there) != 2) {
    fprintf(stderr, "pingpong: --cpus takes A,B\n");
    return 2;
  }
  const long count = strtol(argc > 1 ? argv[argc - 1] : "20000", NULL, 10);
  if (count < 1) return 2;
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) die("socket");
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  socklen_t len = sizeof addr;
  if (bind(listener, (struct sockaddr *)&addr, sizeof addr) != 0) die("bind");
  if (listen(listener, 1) != 0) die("listen");
  if (getsockname(listener, (struct sockaddr *)&addr, &len) != 0) die("getsockname");

  pid_t peer = fork();
  if (peer < 0) die("fork");
  if (peer == 0) {
    pin(cpu_there);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    if (connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) die("connect");
    if (bulk_mode) {
      drain_then_ack(fd, count);
    } else {
      char byte;
      while (read(fd, &byte, 1) == 1) one_byte(fd, 1);
    }
    _exit(0);
  }
  pin(cpu_here);
  int fd = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
  if (fd < 0) die("accept4");

  if (bulk_mode) {
    printf("bulk_bytes_per_s=%.0f\n", bulk(fd, count));
    close(fd);
    waitpid(peer, NULL, 0);
    return 0;
  }
  double *took = malloc((size_t)count * sizeof *took);
  if (took == NULL) die("malloc");
  for (int i = 0; i < WARMUP; ++i) {
    one_byte(fd, 1);
    one_byte(fd, 0);
  }
  double sum = 0;
  for (long i = 0; i < count; ++i) {
    const double t0 = now_us();
    one_byte(fd, 1);
    one_byte(fd, 0);
    took[i] = now_us() - t0;
    sum += took[i];
  }
  close(fd);
  waitpid(peer, NULL, 0);
  qsort(took, (size_t)count, sizeof *took, by_value);
  printf("rtt_us median=%.3f mean=%.3f\n", took[count / 2], sum / (double)count);
  return 0;
}
