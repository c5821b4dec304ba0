/* A token goes once around the ring, each rank adding its number, so every
 * rank must reach every neighbour the start-up exchange told it of. */
#include <mpi.h>
#include <stdio.h>

int main(int argc, char **argv) {
  int rank, size, token;
  MPI_Init(&argc, &argv);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  const int next = (rank + 1) % size, prev = (rank + size - 1) % size;
  if (rank == 0) {
    /* Alone, rank 0 is its own neighbour: a plain send could wait for a
     * receive that comes after it. */
    int start = 0;
    MPI_Sendrecv(&start, 1, MPI_INT, next, 0, &token, 1, MPI_INT, prev, 0, MPI_COMM_WORLD,
                 MPI_STATUS_IGNORE);
    printf("ring of %d: token %d\n", size, token);
  } else {
    MPI_Recv(&token, 1, MPI_INT, prev, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    token += rank;
    MPI_Send(&token, 1, MPI_INT, next, 0, MPI_COMM_WORLD);
  }
  MPI_Finalize();
  return 0;
}
