/*
 * Barrier latency: exchange, some warm-up barriers, then COUNT barriers in
 * a row, each timed on its own. Rank 0 prints the median and the mean in
 * microseconds:
 *
 *   barrier_rank COUNT  ->  "barrier_us median=M mean=A"
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "pmgr_client.h"

#define WARMUP 100

static double now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}

static int by_value(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

int main(int argc, char **argv) {
  const long count = argc > 1 ? strtol(argv[1], NULL, 10) : 2000;
  int32_t np, rank, id, smp_id, smp_process;
  pmgr_client_init(&argc, &argv, &np, &rank, &id, &smp_id, &smp_process);
  if (count < 1) return 2;

  unsigned char block[12] = {0};
  unsigned char *table = malloc((size_t)np * 12);
  double *took = malloc((size_t)count * sizeof *took);
  if (table == NULL || took == NULL) return 1;
  pmgr_exchange_addresses(block, (int32_t)sizeof block, table, NULL, NULL, 0);

  for (int i = 0; i < WARMUP; ++i) pmgr_barrier();
  double sum = 0;
  for (long i = 0; i < count; ++i) {
    const double t0 = now_us();
    pmgr_barrier();
    took[i] = now_us() - t0;
    sum += took[i];
  }
  pmgr_finalize();
  if (rank == 0) {
    qsort(took, (size_t)count, sizeof *took, by_value);
    printf("barrier_us median=%.3f mean=%.3f\n", took[count / 2], sum / (double)count);
  }
  return 0;
}
