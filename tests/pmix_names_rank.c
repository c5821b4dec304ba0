/* The PMIx server's names and connects as a plain PMIx client sees them,
 * with 2 ranks: rank 0 publishes values of many types while rank 1 waits
 * for them in a lookup made before the publish; a name published twice,
 * an unpublish by another rank, a name read once, connect and disconnect
 * over the job and between the first rank and the last alone, and a
 * lookup after unpublish. Run with 2 ranks or more. Each step prints one
 * line; a wrong answer prints what came and the exit status is 1.
 *
 * With the argument "dies", every rank but the last connects over the
 * whole job and the last exits with status 3 instead: the job must end
 * rather than leave the others waiting. With "leaves", the last finalizes
 * and exits 0 instead: the others' connect must fail rather than wait.
 * Either way the others finalize and exit 0 once their connect returns. */
#include <pmix.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

/* In a sanitized build: what the client library keeps until exit, and
 * what it hands out without a way to give it all back, are its own. */
const char *__lsan_default_suppressions(void);
const char *__lsan_default_suppressions(void) { return "leak:libpmix.so\n"; }

static pmix_proc_t me;
static int failures = 0;

static void expect(const char *what, pmix_status_t got, pmix_status_t want) {
  if (got == want) {
    printf("rank %u: %s: %s\n", me.rank, what, PMIx_Error_string(got));
  } else {
    printf("rank %u: %s: %s, not %s\n", me.rank, what, PMIx_Error_string(got), PMIx_Error_string(want));
    ++failures;
  }
  fflush(stdout);
}

static void fence(void) {
  pmix_proc_t all;
  PMIX_LOAD_PROCID(&all, me.nspace, PMIX_RANK_WILDCARD);
  pmix_status_t rc = PMIx_Fence(&all, 1, NULL, 0);
  if (rc != PMIX_SUCCESS) expect("fence", rc, PMIX_SUCCESS);
}

static const char *const kKeys[] = {"zt-s", "zt-i", "zt-u", "zt-d", "zt-b", "zt-o", "zt-p", NULL};
static const char kBytes[] = {0, 1, 2, (char)255};

static void publish_all(void) {
  pmix_info_t info[7];
  const int32_t i = -7;
  const uint64_t u = (uint64_t)1 << 40;
  const double d = 2.5;
  const bool b = true;
  pmix_byte_object_t o = {(char *)kBytes, sizeof kBytes};
  pmix_proc_t p;
  PMIX_LOAD_PROCID(&p, me.nspace, 1);
  PMIX_INFO_LOAD(&info[0], kKeys[0], "text with spaces", PMIX_STRING);
  PMIX_INFO_LOAD(&info[1], kKeys[1], &i, PMIX_INT32);
  PMIX_INFO_LOAD(&info[2], kKeys[2], &u, PMIX_UINT64);
  PMIX_INFO_LOAD(&info[3], kKeys[3], &d, PMIX_DOUBLE);
  PMIX_INFO_LOAD(&info[4], kKeys[4], &b, PMIX_BOOL);
  PMIX_INFO_LOAD(&info[5], kKeys[5], &o, PMIX_BYTE_OBJECT);
  PMIX_INFO_LOAD(&info[6], kKeys[6], &p, PMIX_PROC);
  expect("publish 7 values", PMIx_Publish(info, 7), PMIX_SUCCESS);
  for (int k = 0; k < 7; ++k) PMIX_INFO_DESTRUCT(&info[k]);
}

/* Whether a value came back as rank 0 published it. */
static int same(const pmix_pdata_t *d) {
  const pmix_value_t *v = &d->value;
  if (d->proc.rank != 0 || !PMIX_CHECK_NSPACE(d->proc.nspace, me.nspace)) return 0;
  if (strcmp(d->key, "zt-s") == 0) return v->type == PMIX_STRING && strcmp(v->data.string, "text with spaces") == 0;
  if (strcmp(d->key, "zt-i") == 0) return v->type == PMIX_INT32 && v->data.int32 == -7;
  if (strcmp(d->key, "zt-u") == 0) return v->type == PMIX_UINT64 && v->data.uint64 == (uint64_t)1 << 40;
  if (strcmp(d->key, "zt-d") == 0) return v->type == PMIX_DOUBLE && v->data.dval == 2.5;
  if (strcmp(d->key, "zt-b") == 0) return v->type == PMIX_BOOL && v->data.flag;
  if (strcmp(d->key, "zt-o") == 0) {
    return v->type == PMIX_BYTE_OBJECT && v->data.bo.size == sizeof kBytes &&
           memcmp(v->data.bo.bytes, kBytes, sizeof kBytes) == 0;
  }
  if (strcmp(d->key, "zt-p") == 0) {
    return v->type == PMIX_PROC && v->data.proc->rank == 1 && PMIX_CHECK_NSPACE(v->data.proc->nspace, me.nspace);
  }
  return 0;
}

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
static int looked_up = 0;
static pmix_status_t lookup_status;
static int lookup_same = 0;

static void on_lookup(pmix_status_t status, pmix_pdata_t data[], size_t ndata, void *cbdata) {
  (void)cbdata;
  int n = 0;
  for (size_t k = 0; k < ndata; ++k) n += same(&data[k]);
  pthread_mutex_lock(&lock);
  lookup_status = status;
  lookup_same = n;
  looked_up = 1;
  pthread_cond_signal(&cond);
  pthread_mutex_unlock(&lock);
}

static pmix_status_t lookup_one(const char *key, pmix_pdata_t *d) {
  PMIX_PDATA_CONSTRUCT(d);
  PMIX_LOAD_KEY(d->key, key);
  return PMIx_Lookup(d, 1, NULL, 0);
}

int main(int argc, char **argv) {
  pmix_status_t rc = PMIx_Init(&me, NULL, 0);
  if (rc != PMIX_SUCCESS) {
    fprintf(stderr, "PMIx_Init: %s\n", PMIx_Error_string(rc));
    return 2;
  }
  const int leaves = argc > 1 && strcmp(argv[1], "leaves") == 0;
  if (argc > 1 && (strcmp(argv[1], "dies") == 0 || leaves)) {
    pmix_proc_t job;
    PMIX_LOAD_PROCID(&job, me.nspace, PMIX_RANK_WILDCARD);
    pmix_value_t *size = NULL;
    if (PMIx_Get(&job, PMIX_JOB_SIZE, NULL, 0, &size) != PMIX_SUCCESS || size == NULL) return 2;
    if (me.rank == size->data.uint32 - 1) {
      if (!leaves) return 3;
      PMIx_Finalize(NULL, 0);
      return 0;
    }
    rc = PMIx_Connect(&job, 1, NULL, 0);
    printf("rank %u: connect without the last rank: %s\n", me.rank, PMIx_Error_string(rc));
    fflush(stdout);
    /* An orderly end, whatever the connect said: only the last rank's
       end decides how the job ends, whichever end the launcher hears
       first. */
    PMIx_Finalize(NULL, 0);
    return 0;
  }
  pmix_pdata_t d;
  if (me.rank == 1) {
    expect("lookup of a name nobody published", lookup_one("zt-none", &d), PMIX_ERR_NOT_FOUND);
    /* Sent before this rank enters the fence, so it waits at the job's
       name service before rank 0 can publish. */
    pmix_info_t wait;
    const bool yes = true;
    PMIX_INFO_LOAD(&wait, PMIX_WAIT, &yes, PMIX_BOOL);
    char **keys = (char **)kKeys;
    rc = PMIx_Lookup_nb(keys, &wait, 1, on_lookup, NULL);
    if (rc != PMIX_SUCCESS) expect("waiting lookup", rc, PMIX_SUCCESS);
  }
  fence();
  if (me.rank == 0) {
    publish_all();
    pmix_info_t again;
    PMIX_INFO_LOAD(&again, "zt-s", "other", PMIX_STRING);
    expect("publish of a name already published", PMIx_Publish(&again, 1), PMIX_EXISTS);
    pmix_info_t once[2];
    const int32_t one = 1;
    const pmix_persistence_t first_read = PMIX_PERSIST_FIRST_READ;
    PMIX_INFO_LOAD(&once[0], "zt-once", &one, PMIX_INT32);
    PMIX_INFO_LOAD(&once[1], PMIX_PERSISTENCE, &first_read, PMIX_PERSIST);
    expect("publish to be read once", PMIx_Publish(once, 2), PMIX_SUCCESS);
  }
  if (me.rank == 1) {
    pthread_mutex_lock(&lock);
    while (!looked_up) pthread_cond_wait(&cond, &lock);
    pthread_mutex_unlock(&lock);
    expect("waiting lookup", lookup_status, PMIX_SUCCESS);
    printf("rank 1: %d of 7 values as rank 0 published them\n", lookup_same);
    if (lookup_same != 7) ++failures;
  }
  fence();
  if (me.rank == 1) {
    expect("first lookup of a name read once", lookup_one("zt-once", &d), PMIX_SUCCESS);
    PMIX_PDATA_DESTRUCT(&d);
    expect("second lookup of a name read once", lookup_one("zt-once", &d), PMIX_ERR_NOT_FOUND);
    char *s[] = {"zt-s", NULL};
    expect("unpublish of another rank's name", PMIx_Unpublish(s, NULL, 0), PMIX_ERR_NOT_FOUND);
  }
  pmix_proc_t all;
  PMIX_LOAD_PROCID(&all, me.nspace, PMIX_RANK_WILDCARD);
  expect("connect", PMIx_Connect(&all, 1, NULL, 0), PMIX_SUCCESS);
  expect("disconnect", PMIx_Disconnect(&all, 1, NULL, 0), PMIX_SUCCESS);
  pmix_value_t *size = NULL;
  rc = PMIx_Get(&all, PMIX_JOB_SIZE, NULL, 0, &size);
  if (rc != PMIX_SUCCESS) expect("job size", rc, PMIX_SUCCESS);
  const uint32_t last = size != NULL ? size->data.uint32 - 1 : 1;
  if (me.rank == 0 || me.rank == last) {
    pmix_proc_t ends[2];
    PMIX_LOAD_PROCID(&ends[0], me.nspace, 0);
    PMIX_LOAD_PROCID(&ends[1], me.nspace, last);
    rc = PMIx_Connect(ends, 2, NULL, 0);
    expect("connect of the first and the last", rc, PMIX_SUCCESS);
  }
  if (me.rank == 0) {
    char *s[] = {"zt-s", NULL};
    expect("unpublish", PMIx_Unpublish(s, NULL, 0), PMIX_SUCCESS);
  }
  fence();
  if (me.rank == 1) expect("lookup after unpublish", lookup_one("zt-s", &d), PMIX_ERR_NOT_FOUND);
  if (size != NULL) PMIX_VALUE_RELEASE(size);
  PMIx_Finalize(NULL, 0);
  return failures == 0 ? 0 : 1;
}
