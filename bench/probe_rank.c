/*
 * The wire-up rank of the bench with a stopwatch: the same calls as
 * wireup_rank, with the process's CPU time, page faults and context
 * switches read around each, so that one rank's start-up cost splits into
 * its steps.
 *
 *   probe_rank DIR          write DIR/probe.<pid> at the end
 *   probe_rank --at-main    exit 0 at once (what the loader alone costs)
 *
 * The file holds one line per step, "step wall_us cpu_us minflt nvcsw
 * nivcsw", the step "exec" being everything before main: the launcher's
 * child side, exec and the dynamic loader. Its wall figure is the time
 * from the launcher's start (ZAVARE_PROBE_T0, CLOCK_MONOTONIC
 * nanoseconds, when set) to main.
 */
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "pmgr_client.h"

struct mark {
  const char *step;
  int64_t wall_ns;
  struct rusage ru;
};

static int64_t mono_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static int64_t cpu_us(const struct rusage *r) {
  return (int64_t)(r->ru_utime.tv_sec + r->ru_stime.tv_sec) * 1000000 + r->ru_utime.tv_usec +
         r->ru_stime.tv_usec;
}

static void take(struct mark *m, const char *step) {
  m->step = step;
  m->wall_ns = mono_ns();
  getrusage(RUSAGE_SELF, &m->ru);
}

int main(int argc, char **argv) {
  struct mark marks[6];
  take(&marks[0], "exec");
  if (argc > 1 && strcmp(argv[1], "--at-main") == 0) return 0;
  if (argc < 2) {
    fprintf(stderr, "usage: probe_rank DIR | --at-main\n");
    return 2;
  }

  int32_t np, rank, id, smp_id, smp_process;
  pmgr_client_init(&argc, &argv, &np, &rank, &id, &smp_id, &smp_process);
  take(&marks[1], "init");
  unsigned char block[12];
  memset(block, 0, sizeof block);
  memcpy(block, &rank, sizeof rank);
  unsigned char *table = malloc((size_t)np * 12);
  if (table == NULL) return 1;
  pmgr_exchange_addresses(block, (int32_t)sizeof block, table, NULL, NULL, 0);
  take(&marks[2], "exchange");
  pmgr_barrier();
  take(&marks[3], "barrier");
  pmgr_finalize();
  take(&marks[4], "finalize");
  free(table);

  char path[4096];
  snprintf(path, sizeof path, "%s/probe.%d", argv[1], (int)getpid());
  FILE *f = fopen(path, "w");
  if (f == NULL) return 1;
  const char *t0_text = getenv("ZAVARE_PROBE_T0");
  const int64_t t0 = t0_text != NULL ? strtoll(t0_text, NULL, 10) : marks[0].wall_ns;
  struct rusage zero;
  memset(&zero, 0, sizeof zero);
  for (int i = 0; i < 5; ++i) {
    const struct rusage *a = i == 0 ? &zero : &marks[i - 1].ru;
    const struct rusage *b = &marks[i].ru;
    const int64_t wall = marks[i].wall_ns - (i == 0 ? t0 : marks[i - 1].wall_ns);
    fprintf(f, "%s %lld %lld %ld %ld %ld\n", marks[i].step, (long long)(wall / 1000),
            (long long)(cpu_us(b) - cpu_us(a)), b->ru_minflt - a->ru_minflt,
            b->ru_nvcsw - a->ru_nvcsw, b->ru_nivcsw - a->ru_nivcsw);
  }
  return fclose(f) == 0 ? 0 : 1;
}
