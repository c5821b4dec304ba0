/* bad_rank: the last rank sends to a rank that does not exist; the MPI
 * library reports it in its own words and ends the job
 * (MPI_ERRORS_ARE_FATAL). The others wait in a barrier it never enters. */
#include <mpi.h>

int main(int argc, char **argv) {
  int rank, size, x = 1;
  MPI_Init(&argc, &argv);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  if (rank == size - 1) MPI_Send(&x, 1, MPI_INT, size, 0, MPI_COMM_WORLD);
  MPI_Barrier(MPI_COMM_WORLD);
  MPI_Finalize();
  return 0;
}
