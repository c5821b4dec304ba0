/* The other launcher's job when no PMI-1 program can be built: MPI start-up
 * (which does its own PMI exchange inside), one barrier, finalize. */
#include <mpi.h>

int main(int argc, char **argv) {
  MPI_Init(&argc, &argv);
  MPI_Barrier(MPI_COMM_WORLD);
  MPI_Finalize();
  return 0;
}
