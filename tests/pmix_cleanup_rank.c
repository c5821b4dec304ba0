/* A plain PMIx client that registers paths for removal at its job's end:
 *   pmix_cleanup_rank DIR HOW
 * makes DIR/file-R and DIR/tree-R (holding a file and a directory that
 * holds one), where R is its rank, registers the first as a file and the
 * second as a directory to clean recursively, prints
 * "rank R: registered: SUCCESS" (or the error and exits 1), waits in a
 * fence until every rank has registered, then ends as
 * HOW says: "exit" (finalize, status 0), "abort" (PMIx_Abort, status 5),
 * "signal" (killed by SIGKILL), or "wait" (sleeps until ended). With
 * "refused", it also prints the answers to a relative path (which the
 * library takes as it is) and to a signal directive (refused), then
 * exits as "exit" does. */
#include <pmix.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

const char *__lsan_default_suppressions(void);
const char *__lsan_default_suppressions(void) { return "leak:libpmix.so\n"; }

static void touch(const char *path) {
  FILE *f = fopen(path, "w");
  if (f != NULL) fclose(f);
}

static pmix_status_t job_control(pmix_info_t *info, size_t n) {
  return PMIx_Job_control(NULL, 0, info, n, NULL, NULL);
}

int main(int argc, char **argv) {
  if (argc != 3 || strlen(argv[1]) > 1024) return 2;
  pmix_proc_t me;
  if (PMIx_Init(&me, NULL, 0) != PMIX_SUCCESS) return 1;
  char file[2048], tree[2048], sub[3072], leaf[4096];
  snprintf(file, sizeof file, "%s/file-%u", argv[1], me.rank);
  snprintf(tree, sizeof tree, "%s/tree-%u", argv[1], me.rank);
  snprintf(sub, sizeof sub, "%s/sub", tree);
  mkdir(tree, 0700);
  mkdir(sub, 0700);
  touch(file);
  snprintf(leaf, sizeof leaf, "%s/leaf", tree);
  touch(leaf);
  snprintf(leaf, sizeof leaf, "%s/leaf", sub);
  touch(leaf);

  pmix_info_t info[3];
  bool yes = true;
  PMIX_INFO_LOAD(&info[0], PMIX_REGISTER_CLEANUP, file, PMIX_STRING);
  PMIX_INFO_LOAD(&info[1], PMIX_REGISTER_CLEANUP_DIR, tree, PMIX_STRING);
  PMIX_INFO_LOAD(&info[2], PMIX_CLEANUP_RECURSIVE, &yes, PMIX_BOOL);
  pmix_status_t rc = job_control(info, 3);
  printf("rank %u: registered: %s\n", me.rank, PMIx_Error_string(rc));
  fflush(stdout);
  if (rc != PMIX_SUCCESS) return 1;
  /* Every rank has registered before any ends. */
  pmix_proc_t all;
  PMIX_LOAD_PROCID(&all, me.nspace, PMIX_RANK_WILDCARD);
  if (PMIx_Fence(&all, 1, NULL, 0) != PMIX_SUCCESS) return 1;

  const char *how = argv[2];
  if (strcmp(how, "refused") == 0) {
    pmix_info_t bad;
    PMIX_INFO_LOAD(&bad, PMIX_REGISTER_CLEANUP, "relative/path", PMIX_STRING);
    printf("rank %u: relative: %s\n", me.rank, PMIx_Error_string(job_control(&bad, 1)));
    int sig = SIGTERM;
    PMIX_INFO_LOAD(&bad, PMIX_JOB_CTRL_SIGNAL, &sig, PMIX_INT);
    printf("rank %u: signal: %s\n", me.rank, PMIx_Error_string(job_control(&bad, 1)));
    fflush(stdout);
    how = "exit";
  }
  if (strcmp(how, "exit") == 0) {
    PMIx_Finalize(NULL, 0);
    return 0;
  }
  if (strcmp(how, "abort") == 0) {
    PMIx_Abort(5, "cleanup test aborts", NULL, 0);
    return 1;
  }
  if (strcmp(how, "signal") == 0) raise(SIGKILL);
  for (;;) pause();
}
