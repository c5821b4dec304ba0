/* abort [RANK [CODE]]: that rank (default 1, or 0 alone) calls MPI_Abort
 * with the code (default 5) while the others wait in a barrier the aborting
 * rank never enters. */
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
  int rank, size;
  MPI_Init(&argc, &argv);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  const int who = argc > 1 ? atoi(argv[1]) : (size > 1 ? 1 : 0);
  const int code = argc > 2 ? atoi(argv[2]) : 5;
  if (rank == who) {
    fprintf(stderr, "rank %d aborting with %d\n", rank, code);
    MPI_Abort(MPI_COMM_WORLD, code);
  }
  MPI_Barrier(MPI_COMM_WORLD);
  MPI_Finalize();
  return 0;
}
