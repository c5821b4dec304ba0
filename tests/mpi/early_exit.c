/* early_exit [RANK [CODE]]: that rank (default the last) leaves after
 * MPI_Init without MPI_Finalize, with the code (default 3); the others wait
 * in a barrier it never enters. */
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
  int rank, size;
  MPI_Init(&argc, &argv);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  const int who = argc > 1 ? atoi(argv[1]) : size - 1;
  const int code = argc > 2 ? atoi(argv[2]) : 3;
  if (rank == who) {
    fprintf(stderr, "rank %d leaving without MPI_Finalize\n", rank);
    exit(code);
  }
  MPI_Barrier(MPI_COMM_WORLD);
  MPI_Finalize();
  return 0;
}
