/*
 * The wire-up job of the bench: init, one exchange of a 12-byte address
 * block, one barrier, finalize. Nothing else, so that the job's time is
 * start-up and nothing but start-up.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "pmgr_client.h"

int main(int argc, char **argv) {
  int32_t np, rank, id, smp_id, smp_process;
  pmgr_client_init(&argc, &argv, &np, &rank, &id, &smp_id, &smp_process);

  unsigned char block[12];
  memset(block, 0, sizeof block);
  memcpy(block, &rank, sizeof rank);
  unsigned char *table = malloc((size_t)np * 12);
  if (table == NULL) return 1;
  pmgr_exchange_addresses(block, (int32_t)sizeof block, table, NULL, NULL, 0);
  pmgr_barrier();
  pmgr_finalize();
  free(table);
  if (argc > 1) {
    long ms = strtol(argv[1], NULL, 10);
    struct timespec hold = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&hold, NULL);
  }
  return 0;
}
