/* hang: every rank starts, says it is ready once all are, and waits to be
 * ended from outside: by a signal to one of them or to the launcher. */
#include <mpi.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char **argv) {
  int rank;
  MPI_Init(&argc, &argv);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Barrier(MPI_COMM_WORLD);
  printf("rank %d ready\n", rank);
  fflush(stdout);
  for (;;) pause();
}
