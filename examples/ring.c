/*
 * ring: each rank listens on a TCP port, publishes its IPv4 address, port
 * and rank through the launcher's address exchange, connects to the next
 * rank found in the table, and passes a token once round the ring.
 *
 *   zavare_run -n 4 ./ring
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "pmgr_client.h"

#define BLOCK_SIZE 12

static int32_t rank;

static void die(const char *what) {
  fprintf(stderr, "ring: rank %d: %s\n", rank, what);
  exit(1);
}

static void put32(unsigned char *p, uint32_t v) { memcpy(p, &(uint32_t){htonl(v)}, 4); }
static uint32_t get32(const unsigned char *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return ntohl(v);
}

/* The address this host uses towards the launcher: one the other ranks can
 * reach too. Connecting a UDP socket sends nothing. */
static struct in_addr reachable_address(void) {
  struct sockaddr_in to = {.sin_family = AF_INET};
  const char *host = getenv("ZAVARE_HOST");
  const char *port = getenv("ZAVARE_PORT");
  struct sockaddr_in me = {0};
  socklen_t len = sizeof me;
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0 || host == NULL || port == NULL || inet_pton(AF_INET, host, &to.sin_addr) != 1)
    die("cannot tell this host's address");
  to.sin_port = htons((uint16_t)atoi(port));
  if (connect(s, (struct sockaddr *)&to, sizeof to) != 0 ||
      getsockname(s, (struct sockaddr *)&me, &len) != 0)
    die("cannot tell this host's address");
  close(s);
  return me.sin_addr;
}

static void transfer(int fd, void *buf, size_t n, int sending) {
  size_t done = 0;
  while (done < n) {
    ssize_t k = sending ? write(fd, (char *)buf + done, n - done)
                        : read(fd, (char *)buf + done, n - done);
    if (k <= 0) die(sending ? "send to the next rank failed" : "receive from the previous rank failed");
    done += (size_t)k;
  }
}

int main(int argc, char **argv) {
  int32_t np, id, smp_id, smp_process;
  pmgr_client_init(&argc, &argv, &np, &rank, &id, &smp_id, &smp_process);

  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_addr = reachable_address()};
  socklen_t len = sizeof addr;
  if (listener < 0 || bind(listener, (struct sockaddr *)&addr, sizeof addr) != 0 ||
      listen(listener, 4) != 0 || getsockname(listener, (struct sockaddr *)&addr, &len) != 0)
    die("cannot listen");

  unsigned char block[BLOCK_SIZE];
  memcpy(block, &addr.sin_addr, 4);
  put32(block + 4, ntohs(addr.sin_port));
  put32(block + 8, (uint32_t)rank);

  /* With aggregation on, the table has 16 bytes per rank for a count of 1. */
  const char *aggr = getenv("DOZIDU_AGGR_ENABLE");
  size_t slot = aggr != NULL && atoi(aggr) > 0 ? 16 : 12;
  unsigned char *table = calloc((size_t)np, slot);
  int32_t *pids = calloc((size_t)np, sizeof *pids);
  char **hosts = NULL;
  if (table == NULL || pids == NULL) die("out of memory");
  pmgr_exchange_addresses(block, BLOCK_SIZE, table, pids, &hosts, 1);

  int32_t next = (rank + 1) % np;
  const unsigned char *peer = table + (size_t)next * slot;
  if ((int32_t)get32(peer + 8) != next) die("the table holds the wrong rank");
  struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons((uint16_t)get32(peer + 4))};
  memcpy(&to.sin_addr, peer, 4);
  int out = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (out < 0 || connect(out, (struct sockaddr *)&to, sizeof to) != 0) die("cannot reach the next rank");
  int in = accept(listener, NULL, NULL);
  if (in < 0) die("accept failed");

  /* Rank 0 starts the token at 1; each rank checks it equals its rank and
   * passes it on one higher, so it comes back to rank 0 as np. */
  uint32_t token = 1;
  if (rank == 0) {
    transfer(out, &token, sizeof token, 1);
    transfer(in, &token, sizeof token, 0);
    if (token != (uint32_t)np) die("the token came back wrong");
  } else {
    transfer(in, &token, sizeof token, 0);
    if (token != (uint32_t)rank) die("the token arrived wrong");
    token++;
    transfer(out, &token, sizeof token, 1);
  }

  if (pmgr_barrier() != 1) die("barrier failed");
  printf("ring: rank %d of %d passed the token\n", rank, np);
  if (pmgr_finalize() != 1) die("finalize failed");
  close(in);
  close(out);
  close(listener);
  free(table);
  free(pids);
  return 0;
}
