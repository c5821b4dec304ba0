/*
 * A C program that uses the installed client the way a runtime would:
 * start-up, one address exchange, a barrier, finalize. Each rank publishes
 * (rank, job size, a marker) and checks every other rank's slot.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <pmgr_client.h>

#define MARKER 0x5a617661

static int32_t me = -1;

static void fail(const char *what) {
  fprintf(stderr, "consumer_c: rank %d: %s\n", me, what);
  exit(3);
}

int main(int argc, char **argv) {
  int32_t np, id, smp_id, smp_process;
  if (pmgr_client_init(&argc, &argv, &np, &me, &id, &smp_id, &smp_process) != 1)
    fail("pmgr_client_init did not return 1");

  int32_t mine[3] = {me, np, MARKER};
  int32_t *table = calloc((size_t)np, sizeof mine);
  int32_t *pids = calloc((size_t)np, sizeof(int32_t));
  char **hostnames = NULL;
  if (table == NULL || pids == NULL) fail("out of memory");
  if (pmgr_exchange_addresses(mine, (int32_t)sizeof mine, table, pids, &hostnames, 0) != 1)
    fail("pmgr_exchange_addresses did not return 1");
  for (int32_t j = 0; j < np; ++j) {
    const int32_t want[3] = {j, np, MARKER};
    if (memcmp(table + 3 * j, want, sizeof want) != 0) fail("wrong slot in the address table");
  }

  if (pmgr_barrier() != 1) fail("pmgr_barrier did not return 1");
  if (pmgr_finalize() != 1) fail("pmgr_finalize did not return 1");
  printf("consumer_c rank %d of %d ok\n", me, np);
  free(table);
  free(pids);
  return 0;
}
