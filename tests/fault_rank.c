/*
 * A rank for the fault-injection tests: every rank of the job runs
 *
 *   fault_rank DIR PHASE VICTIM
 *
 * and the VICTIM rank stops at PHASE, where it writes DIR/at (its pid) for
 * the test to strike. Another rank, the holdout (VICTIM + 1 mod N), keeps
 * the job from moving past that phase on its own. Phases:
 *
 *   connect   before the exchange: the victim waits; the others exchange
 *   hello     the victim connects and sends half a hello by hand, then waits
 *   close     the victim connects, sends part of a hello, closes the
 *             connection and, 200 ms later, exits with status 1 as a client
 *             does when its connection fails
 *   table     the victim has sent its hello and waits for the table (the
 *             holdout never says hello)
 *   idle      everyone exchanged; the victim idles (its keep-alive thread
 *             still sends heartbeats), the others wait in a barrier
 *   barrier   everyone exchanged; the victim and the others but the holdout
 *             wait in a barrier that the holdout never enters
 *   finalize  the victim has finalized and waits before exiting; the others
 *             finalize and exit 0
 *
 * Nothing here ends by itself: the launcher or the test ends every rank.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "pmgr_client.h"

static const char *dir;
static int32_t np, me;

static void wait_forever(void) {
  for (;;) pause();
}

static void sleep_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, NULL);
}

/* Written beside its name and renamed, so the test never reads half. */
static void mark(void) {
  char path[4096], temp[4200];
  snprintf(path, sizeof path, "%s/at", dir);
  snprintf(temp, sizeof temp, "%s.tmp", path);
  FILE *f = fopen(temp, "we");
  if (f == NULL) exit(3);
  fprintf(f, "%ld\n", (long)getpid());
  if (fclose(f) != 0 || rename(temp, path) != 0) exit(3);
}

static void exchange(void) {
  unsigned char block[12] = {0};
  memcpy(block, &me, sizeof me);
  unsigned char *table = calloc((size_t)np, 12);
  int32_t *pids = calloc((size_t)np, sizeof *pids);
  char **hosts = NULL;
  if (table == NULL || pids == NULL) exit(3);
  pmgr_exchange_addresses(block, sizeof block, table, pids, &hosts, 0);
  free(table);
  free(pids);
}

/* A hello written by hand: its first `bytes` bytes, on a connection of its
 * own. Returns the connection. */
static int partial_hello(size_t bytes) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in to = {.sin_family = AF_INET};
  if (s < 0 || inet_pton(AF_INET, getenv("ZAVARE_HOST"), &to.sin_addr) != 1) exit(3);
  to.sin_port = htons((uint16_t)atoi(getenv("ZAVARE_PORT")));
  if (connect(s, (struct sockaddr *)&to, sizeof to) != 0) exit(3);
  uint32_t words[4] = {htonl(2), htonl((uint32_t)me), htonl(12), 0};
  if (bytes > sizeof words) bytes = sizeof words;
  if (write(s, words, bytes) != (ssize_t)bytes) exit(3);
  return s;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fputs("usage: fault_rank DIR PHASE VICTIM\n", stderr);
    return 2;
  }
  dir = argv[1];
  const char *phase = argv[2];
  const int32_t victim = atoi(argv[3]);
  int32_t id, smp_id, smp_process;
  pmgr_client_init(&argc, &argv, &np, &me, &id, &smp_id, &smp_process);
  const int32_t holdout = (victim + 1) % np;
  const int is_victim = me == victim;
  const int is_holdout = me == holdout && np > 1;

  if (strcmp(phase, "connect") == 0) {
    if (is_victim) {
      mark();
      wait_forever();
    }
    exchange();
    wait_forever();
  }
  if (strcmp(phase, "hello") == 0 || strcmp(phase, "close") == 0) {
    if (is_victim) {
      if (strcmp(phase, "hello") == 0) {
        (void)partial_hello(8);
        mark();
        wait_forever();
      }
      close(partial_hello(1 + (size_t)getpid() % 15));
      mark();
      sleep_ms(200);
      exit(1);
    }
    exchange();
    wait_forever();
  }
  if (strcmp(phase, "table") == 0) {
    if (is_holdout) wait_forever();
    if (is_victim) mark();
    exchange();
    wait_forever();
  }
  if (strcmp(phase, "idle") == 0 || strcmp(phase, "barrier") == 0) {
    exchange();
    if (is_victim) {
      mark();
      if (strcmp(phase, "idle") == 0) wait_forever();
    } else if (is_holdout) {
      wait_forever();
    }
    pmgr_barrier();
    wait_forever();
  }
  if (strcmp(phase, "finalize") == 0) {
    exchange();
    pmgr_barrier();
    pmgr_finalize();
    if (!is_victim) return 0;
    mark();
    wait_forever();
  }
  fprintf(stderr, "fault_rank: unknown phase %s\n", phase);
  return 2;
}
