/*
 * A rank for the load tests:
 *
 *   load_rank DIR BARRIERS
 *
 * Exchanges a 12-byte block that names its rank and checks every slot of
 * the table, then makes BARRIERS barriers in a row, then finalizes and
 * prints "rank R of N ok".
 *
 * The barriers are checked through DIR/counts, a file of 2 * BARRIERS
 * 32-bit counters that every rank of the job maps: before barrier k a rank
 * counts itself in arrived[k], after it returns it checks that arrived[k]
 * holds every rank (nobody left before all came), then counts itself in
 * released[k]. The test then finds every counter at N.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "pmgr_client.h"

static int32_t np, me;

static void fail(const char *what, long detail) {
  fprintf(stderr, "load_rank: rank %d: %s %ld\n", (int)me, what, detail);
  exit(4);
}

static void put32(unsigned char *p, uint32_t v) { memcpy(p, &v, 4); }

static uint32_t get32(const unsigned char *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fputs("usage: load_rank DIR BARRIERS\n", stderr);
    return 2;
  }
  const long barriers = atol(argv[2]);
  int32_t id, smp_id, smp_process;
  pmgr_client_init(&argc, &argv, &np, &me, &id, &smp_id, &smp_process);

  uint32_t *arrived = NULL, *released = NULL;
  if (barriers > 0) {
    char path[4096];
    snprintf(path, sizeof path, "%s/counts", argv[1]);
    int fd = open(path, O_RDWR | O_CLOEXEC);
    size_t size = 2 * (size_t)barriers * sizeof(uint32_t);
    void *m = fd < 0 ? MAP_FAILED : mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) fail("cannot map the counters, barriers", barriers);
    close(fd);
    arrived = m;
    released = arrived + barriers;
  }

  unsigned char block[12];
  put32(block, (uint32_t)me);
  put32(block + 4, ~(uint32_t)me);
  put32(block + 8, (uint32_t)id);
  unsigned char *table = malloc((size_t)np * 12);
  int32_t *pids = malloc((size_t)np * sizeof *pids);
  char **hosts = NULL;
  if (table == NULL || pids == NULL) fail("out of memory for ranks", np);
  pmgr_exchange_addresses(block, sizeof block, table, pids, &hosts, 0);
  for (int32_t j = 0; j < np; ++j) {
    const unsigned char *slot = table + (size_t)j * 12;
    if (get32(slot) != (uint32_t)j || get32(slot + 4) != ~(uint32_t)j ||
        get32(slot + 8) != (uint32_t)id) {
      fail("wrong table slot", j);
    }
  }
  free(table);
  free(pids);

  for (long k = 0; k < barriers; ++k) {
    __atomic_add_fetch(&arrived[k], 1, __ATOMIC_SEQ_CST);
    if (pmgr_barrier() != 1) fail("barrier refused", k);
    if (__atomic_load_n(&arrived[k], __ATOMIC_SEQ_CST) != (uint32_t)np) {
      fail("left before every rank entered barrier", k);
    }
    __atomic_add_fetch(&released[k], 1, __ATOMIC_SEQ_CST);
  }
  if (pmgr_finalize() != 1) fail("finalize refused", 0);
  printf("rank %d of %d ok\n", (int)me, (int)np);
  return 0;
}
