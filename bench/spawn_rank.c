/* The spawn job of the bench: `spawn_rank N`, run as a one-rank job, takes
 * the time, spawns N copies of itself with MPI_Comm_spawn and waits for one
 * int from each over the intercommunicator. It prints the seconds from
 * before the spawn to the call's return, to the first message and to the
 * last:
 *   spawn_s=S first_s=F all_s=A
 * A spawned copy sends its rank and leaves. A parent in a world of more
 * than one rank, children in a world of another size than N, or a rank
 * heard from twice fail the job, so that nothing but one spawn of N passes. */
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>

static int child(MPI_Comm parent, int n) {
  int rank, size;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  if (size != n) {
    fprintf(stderr, "spawn_rank: spawned into a world of %d, not %d\n", size, n);
    MPI_Abort(MPI_COMM_WORLD, 1);
  }
  MPI_Send(&rank, 1, MPI_INT, 0, 0, parent);
  MPI_Comm_disconnect(&parent);
  MPI_Finalize();
  return 0;
}

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  if (argc < 2 || atoi(argv[1]) < 1) {
    fprintf(stderr, "usage: spawn_rank N\n");
    MPI_Abort(MPI_COMM_WORLD, 2);
  }
  int n = atoi(argv[1]);
  MPI_Comm parent;
  MPI_Comm_get_parent(&parent);
  if (parent != MPI_COMM_NULL) return child(parent, n);
  int size;
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  if (size != 1) {
    fprintf(stderr, "spawn_rank: the parent is in a world of %d ranks, not 1\n", size);
    MPI_Abort(MPI_COMM_WORLD, 1);
  }
  char* child_args[] = {argv[1], NULL};
  MPI_Comm children;
  double t0 = MPI_Wtime();
  MPI_Comm_spawn(argv[0], child_args, n, MPI_INFO_NULL, 0, MPI_COMM_SELF, &children,
                 MPI_ERRCODES_IGNORE);
  double spawned = MPI_Wtime(), first = 0;
  char* heard = calloc((size_t)n, 1);
  for (int i = 0; i < n; ++i) {
    int from = -1;
    MPI_Recv(&from, 1, MPI_INT, MPI_ANY_SOURCE, 0, children, MPI_STATUS_IGNORE);
    if (i == 0) first = MPI_Wtime();
    if (from < 0 || from >= n || heard[from]) {
      fprintf(stderr, "spawn_rank: message %d from rank %d, out of place\n", i, from);
      MPI_Abort(MPI_COMM_WORLD, 1);
    }
    heard[from] = 1;
  }
  double all = MPI_Wtime();
  printf("spawn_s=%.6f first_s=%.6f all_s=%.6f\n", spawned - t0, first - t0, all - t0);
  fflush(stdout);
  free(heard);
  MPI_Comm_disconnect(&children);
  MPI_Finalize();
  return 0;
}
