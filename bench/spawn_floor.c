/*
 * The spawn floor: start N processes of a program with fork and exec, all
 * of them first, then reap them all, the way a launcher starts a job. What
 * it costs is what any launcher on this host pays before its ranks can do
 * anything.
 *
 *   spawn_floor N PROGRAM [ARGUMENT]...
 */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: spawn_floor N PROGRAM [ARGUMENT]...\n");
    return 2;
  }
  const long n = strtol(argv[1], NULL, 10);
  if (n < 1) {
    fprintf(stderr, "spawn_floor: bad count '%s'\n", argv[1]);
    return 2;
  }
  for (long i = 0; i < n; ++i) {
    pid_t pid = fork();
    if (pid < 0) {
      fprintf(stderr, "fork: %s\n", strerror(errno));
      return 1;
    }
    if (pid == 0) {
      execv(argv[2], argv + 2);
      fprintf(stderr, "execv: %s\n", strerror(errno));
      _exit(127);
    }
  }
  int failed = 0;
  for (long i = 0; i < n; ++i) {
    int status;
    if (wait(&status) < 0) {
      fprintf(stderr, "wait: %s\n", strerror(errno));
      return 1;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failed = 1;
  }
  return failed;
}
