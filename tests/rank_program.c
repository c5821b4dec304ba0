/*
 * A rank for the launcher's end-to-end tests:
 *
 *   rank_program DIR MODE [ARG]...
 *
 * Before anything else every rank writes DIR/rank.<R>: its pid, start time,
 * working directory, launch variables and RANK_NOTE (key=value lines), so that a test
 * finds the job's processes and the launcher's port on its own.
 *
 * MODE is one of
 *   ok [ARG]...       exchange, barrier, finalize; prints "rank R of N ok"
 *                     and each ARG as "rank R arg I <hex>"
 *   hold              exchange, write DIR/ready.<R>, wait for DIR/go, then
 *                     barrier and finalize as "ok"
 *   gate              wait for DIR/hello-go before the exchange, then "hold"
 *   sleep             exchange, write DIR/ready.<R>, sleep until killed
 *   stubborn          SIGTERM ignored; exchange, finalize, write
 *                     DIR/ready.<R>, then sleep until killed
 *   leave-child       leaves a child (DIR/child.<R>) that ignores SIGTERM
 *                     and sleeps, then runs as "ok"
 *   abort R CODE      exchange; rank R aborts with CODE, the others enter a
 *                     barrier that never completes
 *   exit-early R HOW  rank R ends at once, before its hello; HOW is an exit
 *                     status or "kill"; the others exchange
 *   exit-mid R HOW    exchange; rank R ends as HOW without finalizing, the
 *                     others enter a barrier that never completes
 *   exit-late R HOW   exchange and finalize; rank R then ends as HOW, the
 *                     others exit 0
 *   fork-child        a child process (DIR/child.<R>) makes every client
 *                     call after init; the rank waits for it
 *   bad-hellos        rank 0 first sends invalid hellos of its own on extra
 *                     connections (one claims the last rank, which waits
 *                     for DIR/bad-hellos-done) and checks that each is
 *                     closed, then claims its own rank a second time after
 *                     its exchange; the job then finishes as "ok"
 *
 * The address block of each rank is a pattern of a length that depends on
 * the rank, so the table check covers empty, short, exact and truncated slots.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "pmgr_client.h"

/* Gates are bounded so that a broken test never leaves ranks behind. */
#define GATE_LIMIT_MS 120000
#define CLOSE_WAIT_MS 20000

static const char *dir;
static int32_t np, me, app_id, smp_id, smp_process;

static void die(int status, const char *fmt, const char *detail) {
  fprintf(stderr, "rank_program: rank %d: ", (int)me);
  fprintf(stderr, fmt, detail);
  fputc('\n', stderr);
  exit(status);
}

/* One line in one write: ranks share the launcher's standard output. */
static void say(const char *fmt, int a, int b, const char *text) {
  char line[8400];
  int n = snprintf(line, sizeof line - 1, fmt, a, b, text);
  if (n < 0) return;
  if ((size_t)n > sizeof line - 2) n = (int)sizeof line - 2;
  line[n++] = '\n';
  ssize_t ignored = write(STDOUT_FILENO, line, (size_t)n);
  (void)ignored;
}

static char *path_of(const char *name, long rank) {
  static char buf[4096];
  if (rank >= 0) {
    snprintf(buf, sizeof buf, "%s/%s.%ld", dir, name, rank);
  } else {
    snprintf(buf, sizeof buf, "%s/%s", dir, name);
  }
  return buf;
}

/* Field 22 of /proc/self/stat: with the pid it names this process for good. */
static unsigned long long start_time(void) {
  char text[1024];
  FILE *f = fopen("/proc/self/stat", "re");
  size_t n = f != NULL ? fread(text, 1, sizeof text - 1, f) : 0;
  if (f != NULL) fclose(f);
  text[n] = '\0';
  char *p = strrchr(text, ')');
  unsigned long long start = 0;
  for (int field = 2; p != NULL && field < 22; ++field) p = strchr(p + 1, ' ');
  if (p != NULL) start = strtoull(p + 1, NULL, 10);
  return start;
}

/* Written beside its name and renamed, so a reader never sees half of it. */
static void write_record(const char *name, long rank) {
  static const char *const vars[] = {
      "ZAVARE_HOST", "ZAVARE_PORT", "ZAVARE_NPROCS", "ZAVARE_RANK",   "ZAVARE_ID",
      "SMP_ID",      "SMP_PROCESS", "ZAVARE_TIMEOUT", "USE_TOTALVIEW", "DOZIDU_AGGR_ENABLE",
      "RANK_NOTE", "OMPI_COMM_WORLD_RANK", "OMPI_COMM_WORLD_SIZE", "OMPI_COMM_WORLD_LOCAL_RANK",
      "OMPI_COMM_WORLD_LOCAL_SIZE", "OMPI_COMM_WORLD_NODE_RANK", "MPI_LOCALRANKID", "MPI_LOCALNRANKS",
  };
  char final_path[4096], temp_path[4200], cwd[4096] = "?";
  snprintf(final_path, sizeof final_path, "%s", path_of(name, rank));
  snprintf(temp_path, sizeof temp_path, "%s.tmp%ld", final_path, (long)getpid());
  FILE *f = fopen(temp_path, "we");
  if (f == NULL) die(7, "cannot write %s", temp_path);
  if (getcwd(cwd, sizeof cwd) == NULL) strcpy(cwd, "?");
  fprintf(f, "pid=%ld\nstart=%llu\ncwd=%s\n", (long)getpid(), start_time(), cwd);
  for (size_t i = 0; i < sizeof vars / sizeof vars[0]; ++i) {
    const char *v = getenv(vars[i]);
    if (v != NULL) fprintf(f, "%s=%s\n", vars[i], v);
  }
  if (fclose(f) != 0 || rename(temp_path, final_path) != 0) die(7, "cannot write %s", final_path);
}

static void sleep_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

static void wait_for_file(const char *name) {
  for (long waited = 0; access(path_of(name, -1), F_OK) != 0; waited += 10) {
    if (waited >= GATE_LIMIT_MS) die(6, "gave up waiting for %s", name);
    sleep_ms(10);
  }
}

static void sleep_forever(void) {
  for (;;) pause();
}

static unsigned char pattern(int32_t rank, int32_t k) {
  return (unsigned char)(rank * 7 + k * 13 + 1);
}

/* Empty, short, exact and longer than a slot (12 or 16 bytes); a long block
 * is followed by a short one, so bytes spilled past a slot would show. */
static int32_t block_length(int32_t rank) {
  static const int32_t lengths[] = {0, 5, 12, 20, 3, 16, 17, 1, 11};
  return lengths[rank % 9];
}

static int aggregation_on(void) {
  const char *aggr = getenv("DOZIDU_AGGR_ENABLE");
  return aggr != NULL && atoi(aggr) > 0;
}

/* Exchanges this rank's block and checks every slot of the table. */
static void exchange(void) {
  /* With aggregation on, a count of 1 makes 16-byte slots; 12 without. */
  const int32_t slot = aggregation_on() ? 16 : 12;
  const int debugger = getenv("USE_TOTALVIEW") != NULL;
  unsigned char block[21];
  for (int32_t k = 0; k < block_length(me); ++k) block[k] = pattern(me, k);
  unsigned char *table = calloc((size_t)np, (size_t)slot);
  int32_t *pids = calloc((size_t)np, sizeof *pids);
  char **hosts = NULL;
  if (table == NULL || pids == NULL) die(5, "%s", "out of memory");
  pmgr_exchange_addresses(block, block_length(me), table, pids, &hosts, 1);
  for (int32_t j = 0; j < np; ++j) {
    const unsigned char *s = table + (size_t)j * (size_t)slot;
    for (int32_t k = 0; k < slot; ++k) {
      unsigned char want = k < block_length(j) ? pattern(j, k) : 0;
      if (s[k] != want) {
        char what[64];
        snprintf(what, sizeof what, "slot %d byte %d", (int)j, (int)k);
        die(5, "table wrong at %s", what);
      }
    }
  }
  if (debugger) {
    if (pids[me] != (int32_t)getpid()) die(5, "%s", "process-id table lacks this process");
    if (hosts == NULL || hosts[me] == NULL || hosts[me][0] == '\0') {
      die(5, "%s", "host-name table lacks this host");
    }
    /* The names live in one buffer that starts with the first name. */
    free(hosts[0]);
    free(hosts);
  } else if (hosts != NULL) {
    die(5, "%s", "host names without debugger tables");
  }
  free(table);
  free(pids);
}

static void finish(int argc, char **argv, int first_arg) {
  if (pmgr_barrier() != 1) die(5, "%s", "barrier failed");
  if (pmgr_finalize() != 1) die(5, "%s", "finalize failed");
  say("rank %d of %d ok", (int)me, (int)np, "");
  for (int i = first_arg; i < argc; ++i) {
    static char hex[8192];
    size_t n = 0;
    for (const unsigned char *p = (const unsigned char *)argv[i]; *p != '\0' && n + 3 < sizeof hex; ++p) {
      n += (size_t)snprintf(hex + n, sizeof hex - n, "%02x", *p);
    }
    hex[n] = '\0';
    say("rank %d arg %d %s", (int)me, i - first_arg, hex);
  }
  exit(0);
}

static void end_as(const char *how) {
  if (strcmp(how, "kill") == 0) raise(SIGKILL);
  exit(atoi(how));
}

static void put32(unsigned char *p, uint32_t v) {
  v = htonl(v);
  memcpy(p, &v, 4);
}

/* Sends a hello of its own on a new connection and expects the launcher to
 * close that connection. */
static void bad_hello(const char *name, uint32_t version, int32_t rank, int32_t addrlen, int32_t count) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in to = {.sin_family = AF_INET};
  if (s < 0 || inet_pton(AF_INET, getenv("ZAVARE_HOST"), &to.sin_addr) != 1) {
    die(4, "%s: cannot make a connection", name);
  }
  to.sin_port = htons((uint16_t)atoi(getenv("ZAVARE_PORT")));
  if (connect(s, (struct sockaddr *)&to, sizeof to) != 0) die(4, "%s: cannot connect", name);
  unsigned char hello[16 + 12] = {0};
  put32(hello, version);
  put32(hello + 4, (uint32_t)rank);
  put32(hello + 8, (uint32_t)addrlen);
  put32(hello + 12, (uint32_t)count);
  size_t len = addrlen > 0 && addrlen <= 12 ? 16 + (size_t)addrlen : 16;
  if (write(s, hello, len) != (ssize_t)len) die(4, "%s: cannot send", name);
  struct pollfd p = {s, POLLIN, 0};
  char byte;
  if (poll(&p, 1, CLOSE_WAIT_MS) != 1 || read(s, &byte, 1) > 0) die(4, "%s: left open", name);
  say("rank %d bad hello %.*s: closed", (int)me, (int)strlen(name), name);
  close(s);
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fputs("usage: rank_program DIR MODE [ARG]...\n", stderr);
    return 2;
  }
  dir = argv[1];
  const char *mode = argv[2];
  const char *rank_text = getenv("ZAVARE_RANK");
  const long env_rank = rank_text != NULL ? atol(rank_text) : -1;
  write_record("rank", env_rank);

  if (strcmp(mode, "exit-early") == 0 && argc >= 5 && env_rank == atol(argv[3])) end_as(argv[4]);

  pmgr_client_init(&argc, &argv, &np, &me, &app_id, &smp_id, &smp_process);

  if (strcmp(mode, "ok") == 0 || strcmp(mode, "exit-early") == 0) {
    exchange();
    finish(argc, argv, strcmp(mode, "ok") == 0 ? 3 : argc);
  }
  if (strcmp(mode, "hold") == 0 || strcmp(mode, "gate") == 0) {
    if (strcmp(mode, "gate") == 0) wait_for_file("hello-go");
    exchange();
    write_record("ready", me);
    wait_for_file("go");
    finish(argc, argv, argc);
  }
  if (strcmp(mode, "sleep") == 0) {
    exchange();
    write_record("ready", me);
    sleep_forever();
  }
  if (strcmp(mode, "stubborn") == 0) {
    /* Finalized, so the closed connection cannot end it either. */
    signal(SIGTERM, SIG_IGN);
    exchange();
    if (pmgr_finalize() != 1) die(5, "%s", "finalize failed");
    write_record("ready", me);
    sleep_forever();
  }
  if (strcmp(mode, "leave-child") == 0) {
    pid_t child = fork();
    if (child < 0) die(5, "%s", "fork failed");
    if (child == 0) {
      signal(SIGTERM, SIG_IGN);
      write_record("child", me);
      sleep_forever();
    }
    char child_record[32];
    snprintf(child_record, sizeof child_record, "child.%d", (int)me);
    wait_for_file(child_record);
    exchange();
    finish(argc, argv, argc);
  }
  if ((strcmp(mode, "abort") == 0 || strcmp(mode, "exit-mid") == 0) && argc >= 5) {
    exchange();
    write_record("ready", me);
    if (me == atoi(argv[3])) {
      if (strcmp(mode, "exit-mid") == 0) end_as(argv[4]);
      pmgr_abort(atoi(argv[4]));
    } else {
      pmgr_barrier();
    }
    sleep_forever();
  }
  if (strcmp(mode, "exit-late") == 0 && argc >= 5) {
    exchange();
    if (pmgr_finalize() != 1) die(5, "%s", "finalize failed");
    if (me == atoi(argv[3])) end_as(argv[4]);
    return 0;
  }
  if (strcmp(mode, "fork-child") == 0) {
    pid_t child = fork();
    if (child < 0) die(5, "%s", "fork failed");
    if (child == 0) {
      write_record("child", me);
      exchange();
      finish(argc, argv, argc);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  if (strcmp(mode, "bad-hellos") == 0) {
    if (me == 0) {
      /* From a process of the job, so only the hello itself is at fault. */
      bad_hello("version", 3, 0, 12, 0);
      bad_hello("rank-range", 2, np, 12, 0);
      bad_hello("other-rank", 2, np - 1, 12, 0);
      bad_hello("oversize", 2, 0, 64 * 1024 + 1, 0);
      bad_hello("negative-length", 2, 0, -1, 0);
      bad_hello("count-below", 2, 0, 12, -2);
      bad_hello("count-differs", 2, 0, 12, 5);
      FILE *done = fopen(path_of("bad-hellos-done", -1), "we");
      if (done == NULL) die(7, "cannot write %s", "bad-hellos-done");
      fclose(done);
    } else {
      /* Not connected yet while rank 0 claims it. */
      wait_for_file("bad-hellos-done");
    }
    exchange();
    if (me == 0) bad_hello("twice", 2, 0, 12, 0);
    finish(argc, argv, argc);
  }
  die(2, "unknown mode %s", mode);
  return 2;
}
