// A rank that writes with the C library's stdio and never flushes, so that
// when its lines show is up to how the library buffers its standard
// output. The rank number comes from ZAVARE_RANK. Usage: stdio_rank DIR MODE
//   wait   "rank R: a terminal" (or "a pipe"), then waits for DIR/go to
//          exist (60 s at most, else status 3), then "rank R: done"
//   sleep  "step 1 done", creates DIR/printed.R, then sleeps 20 s
//   crash  "step 1 done", then dies of SIGSEGV (without a core file)
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

static int exists(const char* path) { return access(path, F_OK) == 0; }

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: stdio_rank DIR wait|sleep|crash\n");
    return 2;
  }
  const char* dir = argv[1];
  const char* mode = argv[2];
  const char* rank = getenv("ZAVARE_RANK");
  if (rank == NULL) rank = "?";
  char path[4096];
  if (strcmp(mode, "wait") == 0) {
    printf("rank %s: %s\n", rank, isatty(STDOUT_FILENO) ? "a terminal" : "a pipe");
    snprintf(path, sizeof path, "%s/go", dir);
    for (int i = 0; !exists(path); ++i) {
      if (i == 600) return 3;
      usleep(100 * 1000);
    }
    printf("rank %s: done\n", rank);
    return 0;
  }
  printf("step 1 done\n");
  if (strcmp(mode, "sleep") == 0) {
    snprintf(path, sizeof path, "%s/printed.%s", dir, rank);
    const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
    sleep(20);
    return 0;
  }
  if (strcmp(mode, "crash") == 0) {
    const struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
  }
  return 2;
}
