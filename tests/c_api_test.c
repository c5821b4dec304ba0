/* The public header as a C program sees it: it compiles as C, links the
 * shared library, and the control calls made before any exchange report
 * the missing pipe with this process's rank and return. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "pmgr_client.h"

static int failures = 0;

static void check(int ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "FAILED: %s\n", what);
    failures++;
  }
}

int main(int argc, char **argv) {
  setenv("ZAVARE_HOST", "127.0.0.1", 1);
  setenv("ZAVARE_PORT", "4000", 1);
  setenv("ZAVARE_NPROCS", "3", 1);
  setenv("ZAVARE_RANK", "2", 1);
  setenv("ZAVARE_ID", "-9", 1);
  setenv("SMP_ID", "1", 1);
  setenv("SMP_PROCESS", "1", 1);

  int32_t nprocs = 0, rank = 0, id = 0, smp_id = 0, smp_process = 0;
  check(pmgr_client_init(&argc, &argv, &nprocs, &rank, &id, &smp_id, &smp_process) == 1,
        "pmgr_client_init returns 1");
  check(nprocs == 3 && rank == 2 && id == -9 && smp_id == 1 && smp_process == 1,
        "pmgr_client_init outputs");

  /* Capture what the calls write on standard error. */
  int capture[2];
  if (pipe2(capture, O_CLOEXEC) != 0) {
    perror("pipe2");
    return 1;
  }
  int saved_stderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  fflush(stderr);
  dup2(capture[1], STDERR_FILENO);

  int barrier1 = pmgr_barrier();
  /* A second call proves the first left the barrier lock free. */
  int barrier2 = pmgr_barrier();
  pmgr_abort(9);
  int finalize1 = pmgr_finalize();
  int finalize2 = pmgr_finalize();

  fflush(stderr);
  dup2(saved_stderr, STDERR_FILENO);
  close(saved_stderr);
  close(capture[1]);
  char got[1024];
  size_t len = 0;
  ssize_t k;
  while (len < sizeof got - 1 && (k = read(capture[0], got + len, sizeof got - 1 - len)) > 0) {
    len += (size_t)k;
  }
  got[len] = '\0';
  close(capture[0]);

  check(barrier1 == 0 && barrier2 == 0, "pmgr_barrier returns 0 before the exchange");
  check(finalize1 == 0 && finalize2 == 0, "pmgr_finalize returns 0 before the exchange");
  const char *expected =
      "Rank 2: pmgr_barrier: Pipe not initialized.\n"
      "Rank 2: pmgr_barrier: Pipe not initialized.\n"
      "Rank 2: pmgr_abort: Pipe not initialized.\n"
      "Rank 2: pmgr_finalize: Pipe not initialized.\n"
      "Rank 2: pmgr_finalize: Pipe not initialized.\n";
  if (strcmp(got, expected) != 0) {
    fprintf(stderr, "standard error was:\n%s\nexpected:\n%s\n", got, expected);
    failures++;
  }
  return failures == 0 ? 0 : 1;
}
