/*
 * A rank that exchanges and then idles until a signal ends it, to measure
 * what the keep-alive costs a process that does nothing else.
 *
 *   idle_rank DIR
 *
 * When it ends, the rank writes DIR/idle.<rank>: the CPU seconds the whole
 * process (keep-alive thread included) used while idle, and the idle
 * wall-clock seconds. It ends at SIGTERM (or SIGINT), or when the client
 * ends it because the launcher closed the connection, whichever comes
 * first: the launcher does both at once when it ends the job, so the
 * figures are written on the way out of either.
 */
#define _GNU_SOURCE
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include "pmgr_client.h"

static double cpu_seconds(void) {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

static double wall_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static const char *dir;
static int32_t rank;
static double cpu0, wall0;
static pthread_mutex_t once = PTHREAD_MUTEX_INITIALIZER;

static void report(void) {
  static int written;
  const double cpu = cpu_seconds() - cpu0;
  const double wall = wall_seconds() - wall0;
  /* Both threads may be on their way out at once: the second waits until
   * the first has written, so that its exit cannot cut the file short. */
  pthread_mutex_lock(&once);
  if (!written) {
    written = 1;
    char path[4096];
    snprintf(path, sizeof path, "%s/idle.%d", dir, (int)rank);
    FILE *f = fopen(path, "we");
    if (f != NULL) {
      fprintf(f, "%.6f %.6f\n", cpu, wall);
      fclose(f);
    }
  }
  pthread_mutex_unlock(&once);
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: idle_rank DIR\n");
    return 2;
  }
  dir = argv[1];
  int32_t np, id, smp_id, smp_process;
  pmgr_client_init(&argc, &argv, &np, &rank, &id, &smp_id, &smp_process);

  /* Blocked before the exchange, so the keep-alive thread it starts
   * inherits the mask and the signal is taken by sigwait below. */
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, NULL);
  /* A heartbeat that meets the launcher's reset at the end must not kill
   * the process while it writes its figures. */
  signal(SIGPIPE, SIG_IGN);

  unsigned char block[12] = {0};
  memcpy(block, &rank, sizeof rank);
  unsigned char *table = malloc((size_t)np * 12);
  if (table == NULL) return 1;
  pmgr_exchange_addresses(block, (int32_t)sizeof block, table, NULL, NULL, 0);

  cpu0 = cpu_seconds();
  wall0 = wall_seconds();
  atexit(report);
  int sig;
  sigwait(&stop, &sig);
  /* Written here, not only at exit: when the keep-alive thread exits at the
   * same moment, exit runs each handler once, in whichever thread gets it
   * first, and the other thread's exit would not wait for it. */
  report();
  exit(0);
}
