/* The sum of the ranks' numbers, checked on every rank. */
#include <mpi.h>
#include <stdio.h>

int main(int argc, char **argv) {
  int rank, size, sum = -1;
  MPI_Init(&argc, &argv);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  MPI_Allreduce(&rank, &sum, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  const int want = size * (size - 1) / 2;
  printf("rank %d: sum %d\n", rank, sum);
  MPI_Finalize();
  return sum == want ? 0 : 1;
}
