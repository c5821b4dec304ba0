/* The Open MPI job of the bench: MPI_Init and MPI_Finalize, nothing else.
 * Given N, a rank that finds itself in a world of another size fails, so
 * that N one-rank jobs (ranks no launcher introduced to one another) never
 * pass for one job of N. */
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
  int size;
  MPI_Init(&argc, &argv);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  MPI_Finalize();
  if (argc > 1 && size != atoi(argv[1])) {
    fprintf(stderr, "ompi_hello: a world of %d ranks, not %s\n", size, argv[1]);
    return 1;
  }
  return 0;
}
