// Runs pmgr_client_init in a process of its own and reports what it recorded.
// Prints one line on standard output: the five outputs and the time limit.
// The line is written without a flush and the process ends with _exit, so it
// only arrives when init left standard output unbuffered.
#include <stdio.h>
#include <unistd.h>

#include "client_state.hpp"
#include "pmgr_client.h"

int main() {
  int32_t nprocs = -100, rank = -100, id = -100, smp_id = -100, smp_process = -100;
  // The argument pointers are documented as unread; null proves it.
  pmgr_client_init(nullptr, nullptr, &nprocs, &rank, &id, &smp_id, &smp_process);
  printf("nprocs=%d rank=%d id=%d smp_id=%d smp_process=%d timeout=%d\n", nprocs,
         rank, id, smp_id, smp_process, pmgr::client_state().timeout);
  _exit(0);
}
