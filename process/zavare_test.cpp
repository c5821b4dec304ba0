// Launch test driver: initialise the client, exchange dummy addresses once,
// report both on standard error, then hold the connection until a signal or
// the launcher ends the process.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "pmgr_client.h"

int main(int argc, char** argv) {
  int32_t np, rank, id, smp_id, smp_process;
  pmgr_client_init(&argc, &argv, &np, &rank, &id, &smp_id, &smp_process);

  char host[256] = "";
  gethostname(host, sizeof host);
  host[sizeof host - 1] = '\0';
  fprintf(stderr, "%s Rank=%d\tNP=%d\tID=%d\tSMP_ID=%d\tSMP_PROCESS=%d\n", host,
          rank, np, id, smp_id, smp_process);

  const size_t n = static_cast<size_t>(np);
  const int32_t addrlen = 4 * np + 4;
  // With aggregation on and a count of 1 the table takes 16 bytes per
  // process, more than the 12 without it: size for the larger.
  // Static so that the buffers stay reachable while the process sleeps: the
  // exchange's results belong to the process until it ends.
  static void* localaddr = calloc(n + 1, 4);
  static void* alladdrs = calloc(n, 16);
  static int32_t* pids = static_cast<int32_t*>(calloc(n, sizeof(int32_t)));
  static char** hostnames = nullptr;
  if (localaddr == nullptr || alladdrs == nullptr || pids == nullptr) {
    fprintf(stderr, "%s Rank %d: Can't allocate exchange buffers\n", host, rank);
    return 1;
  }

  pmgr_exchange_addresses(localaddr, addrlen, alladdrs, pids, &hostnames, 1);
  fprintf(stderr, "%s Rank %d: Exchange completed, going to sleep\n", host, rank);
  pause();
  return 0;
}
