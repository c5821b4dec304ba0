/* MPI_Comm_spawn and MPI_Comm_spawn_multiple, with a message each way
 * across the intercommunicator.
 *   spawn N        rank 0 of the job spawns N copies of itself; each child
 *                  gets its rank from rank 0 and sends back its rank * 10
 *   multiple       two apps of 1 and 2 processes, told apart by MPI_APPNUM
 *   crash          the children die at once with SIGSEGV
 *   missing        a program that does not exist
 * The parents print what came back and the universe size; the children
 * print their own line. */
#include <mpi.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int child(const char* how) {
  MPI_Comm parent;
  MPI_Comm_get_parent(&parent);
  int rank, size, appnum = 0, flag = 0, *v;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  MPI_Comm_get_attr(MPI_COMM_WORLD, MPI_APPNUM, &v, &flag);
  if (flag) appnum = *v;
  if (strcmp(how, "crash") == 0) raise(SIGSEGV);
  int token = -1;
  MPI_Recv(&token, 1, MPI_INT, 0, 1, parent, MPI_STATUS_IGNORE);
  int back = token * 10;
  MPI_Send(&back, 1, MPI_INT, 0, 2, parent);
  printf("child %d of %d app %d got %d\n", rank, size, appnum, token);
  fflush(stdout);
  MPI_Comm_disconnect(&parent);
  MPI_Finalize();
  return 0;
}

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  if (argc > 2 && strcmp(argv[1], "child") == 0) return child(argv[2]);
  const char* how = argc > 1 ? argv[1] : "spawn";
  int n = argc > 2 ? atoi(argv[2]) : 2;
  int rank, *usize, flag = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_get_attr(MPI_COMM_WORLD, MPI_UNIVERSE_SIZE, &usize, &flag);
  MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
  MPI_Comm children;
  int rc;
  if (strcmp(how, "multiple") == 0) {
    char* cmds[2] = {argv[0], argv[0]};
    char* a0[] = {"child", "multiple", NULL};
    char** args[2] = {a0, a0};
    int counts[2] = {1, 2};
    MPI_Info infos[2] = {MPI_INFO_NULL, MPI_INFO_NULL};
    n = 3;
    rc = MPI_Comm_spawn_multiple(2, cmds, args, counts, infos, 0, MPI_COMM_WORLD, &children,
                                 MPI_ERRCODES_IGNORE);
  } else {
    char* cargs[] = {"child", (char*)how, NULL};
    const char* prog = strcmp(how, "missing") == 0 ? "/nonexistent/zt-program" : argv[0];
    rc = MPI_Comm_spawn(prog, cargs, n, MPI_INFO_NULL, 0, MPI_COMM_WORLD, &children,
                        MPI_ERRCODES_IGNORE);
  }
  if (rc != MPI_SUCCESS) {
    char text[MPI_MAX_ERROR_STRING];
    int len = 0;
    MPI_Error_string(rc, text, &len);
    printf("rank %d: spawn failed: %s\n", rank, text);
    fflush(stdout);
    MPI_Finalize();
    return 3;
  }
  if (rank == 0) {
    for (int i = 0; i < n; ++i) {
      int token = i + 1, back = 0;
      MPI_Send(&token, 1, MPI_INT, i, 1, children);
      MPI_Recv(&back, 1, MPI_INT, i, 2, children, MPI_STATUS_IGNORE);
      printf("parent got %d from child %d\n", back, i);
    }
    printf("universe %d\n", flag ? *usize : -1);
    fflush(stdout);
  }
  MPI_Comm_disconnect(&children);
  MPI_Finalize();
  return 0;
}
