/* The job's name service: rank 0 publishes a port under a service name,
 * the last rank looks it up after a barrier, then rank 0 unpublishes it
 * and a second lookup must fail. Errors are returned, not fatal, so that
 * each step says what it got. Run with at least 2 ranks. */
#include <mpi.h>
#include <stdio.h>
#include <string.h>

static const char *kService = "zavare-names-test";

static void say_error(int rank, const char *what, int err) {
  char text[MPI_MAX_ERROR_STRING];
  int len = 0, cls = 0;
  MPI_Error_class(err, &cls);
  MPI_Error_string(err, text, &len);
  (void)len;
  if (cls == MPI_ERR_NAME) {
    printf("rank %d: %s failed: MPI_ERR_NAME\n", rank, what);
  } else if (cls == MPI_ERR_FILE_EXISTS) {
    /* Open MPI's class for a name already published. */
    printf("rank %d: %s failed: MPI_ERR_FILE_EXISTS\n", rank, what);
  } else {
    printf("rank %d: %s failed: class %d\n", rank, what, cls);
  }
  fflush(stdout);
  /* The library's words, which carry the launcher's reason, for a person. */
  fprintf(stderr, "rank %d: %s: %s\n", rank, what, text);
}

int main(int argc, char **argv) {
  int rank, size, err, failures = 0;
  char port[MPI_MAX_PORT_NAME];
  MPI_Init(&argc, &argv);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
  const int looker = size - 1;

  if (rank == 0) {
    /* A literal port keeps the check exact; the service does not look
       inside it. */
    snprintf(port, sizeof port, "zavare-port-%d", size);
    err = MPI_Publish_name(kService, MPI_INFO_NULL, port);
    if (err != MPI_SUCCESS) {
      say_error(rank, "publish", err);
      ++failures;
    } else {
      printf("rank 0: published %s as %s\n", kService, port);
      fflush(stdout);
    }
    /* A second publish of the same name is refused. */
    err = MPI_Publish_name(kService, MPI_INFO_NULL, "other-port");
    if (err == MPI_SUCCESS) {
      printf("rank 0: second publish succeeded\n");
      ++failures;
    } else {
      say_error(rank, "second publish", err);
    }
  }
  MPI_Barrier(MPI_COMM_WORLD);
  if (rank == looker) {
    memset(port, 0, sizeof port);
    err = MPI_Lookup_name(kService, MPI_INFO_NULL, port);
    if (err != MPI_SUCCESS) {
      say_error(rank, "lookup", err);
      ++failures;
    } else {
      printf("rank %d: looked up %s: %s\n", rank, kService, port);
      fflush(stdout);
    }
  }
  MPI_Barrier(MPI_COMM_WORLD);
  if (rank == 0) {
    err = MPI_Unpublish_name(kService, MPI_INFO_NULL, port);
    if (err != MPI_SUCCESS) {
      say_error(rank, "unpublish", err);
      ++failures;
    } else {
      printf("rank 0: unpublished %s\n", kService);
      fflush(stdout);
    }
  }
  MPI_Barrier(MPI_COMM_WORLD);
  if (rank == looker) {
    err = MPI_Lookup_name(kService, MPI_INFO_NULL, port);
    if (err == MPI_SUCCESS) {
      printf("rank %d: lookup after unpublish found %s\n", rank, port);
      ++failures;
    } else {
      say_error(rank, "lookup after unpublish", err);
    }
  }
  MPI_Finalize();
  return failures == 0 ? 0 : 1;
}
