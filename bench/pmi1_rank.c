/*
 * The wire-up job of the bench in the other launcher's terms, for the
 * comparison: PMI-1 init, put one key, commit, barrier, get every rank's
 * key, finalize.
 *
 * Built with -DHAVE_PMI_H -lpmi where a PMI-1 library is installed; without
 * one (Debian's mpich ships none) the same calls go over the simple PMI-1
 * wire protocol on the descriptor the launcher hands over in PMI_FD, which
 * is what such a library does.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void die(const char *what, const char *detail) {
  fprintf(stderr, "pmi1_rank: %s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
  exit(1);
}

/* 12 bytes of "address", as hex: what a rank of the other bench publishes. */
static void value_of(int rank, char out[25]) {
  unsigned char block[12] = {0};
  memcpy(block, &rank, sizeof rank);
  for (int i = 0; i < 12; ++i) sprintf(out + 2 * i, "%02x", block[i]);
}

#ifdef HAVE_PMI_H
#include <pmi.h>

int main(void) {
  int spawned, rank, size, name_max, key_max, val_max;
  if (PMI_Init(&spawned) != PMI_SUCCESS) die("PMI_Init failed", NULL);
  PMI_Get_rank(&rank);
  PMI_Get_size(&size);
  PMI_KVS_Get_name_length_max(&name_max);
  PMI_KVS_Get_key_length_max(&key_max);
  PMI_KVS_Get_value_length_max(&val_max);
  char *kvs = malloc((size_t)name_max + 1), *key = malloc((size_t)key_max + 1);
  char *val = malloc((size_t)val_max + 1);
  char mine[25], want[25];
  if (kvs == NULL || key == NULL || val == NULL) die("out of memory", NULL);
  PMI_KVS_Get_my_name(kvs, name_max);
  snprintf(key, (size_t)key_max, "a%d", rank);
  value_of(rank, mine);
  if (PMI_KVS_Put(kvs, key, mine) != PMI_SUCCESS) die("PMI_KVS_Put failed", NULL);
  if (PMI_KVS_Commit(kvs) != PMI_SUCCESS) die("PMI_KVS_Commit failed", NULL);
  if (PMI_Barrier() != PMI_SUCCESS) die("PMI_Barrier failed", NULL);
  for (int r = 0; r < size; ++r) {
    snprintf(key, (size_t)key_max, "a%d", r);
    if (PMI_KVS_Get(kvs, key, val, val_max) != PMI_SUCCESS) die("PMI_KVS_Get failed", key);
    value_of(r, want);
    if (strcmp(val, want) != 0) die("wrong value for", key);
  }
  PMI_Finalize();
  return 0;
}

#else

static int pmi_fd = -1;
static char inbuf[4096];
static size_t inlen;

static void send_line(const char *line) {
  size_t n = strlen(line), done = 0;
  while (done < n) {
    ssize_t k = write(pmi_fd, line + done, n - done);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) die("write", strerror(errno));
    done += (size_t)k;
  }
}

/* One reply line, without its newline, into out. */
static void read_line(char *out, size_t cap) {
  for (;;) {
    char *nl = memchr(inbuf, '\n', inlen);
    if (nl != NULL) {
      size_t len = (size_t)(nl - inbuf);
      if (len >= cap) die("reply line too long", NULL);
      memcpy(out, inbuf, len);
      out[len] = '\0';
      inlen -= len + 1;
      memmove(inbuf, nl + 1, inlen);
      return;
    }
    if (inlen == sizeof inbuf) die("reply line too long", NULL);
    ssize_t k = read(pmi_fd, inbuf + inlen, sizeof inbuf - inlen);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) die("read", k == 0 ? "end of stream" : strerror(errno));
    inlen += (size_t)k;
  }
}

/* The value of field name= in a reply line, copied to out. */
static void field(const char *line, const char *name, char *out, size_t cap) {
  size_t n = strlen(name);
  for (const char *p = line; (p = strstr(p, name)) != NULL; p += n) {
    if ((p == line || p[-1] == ' ') && p[n] == '=') {
      const char *v = p + n + 1;
      size_t len = strcspn(v, " ");
      if (len >= cap) die("reply field too long", name);
      memcpy(out, v, len);
      out[len] = '\0';
      return;
    }
  }
  die("reply lacks", name);
}

static void expect(const char *line, const char *cmd) {
  char got[64];
  field(line, "cmd", got, sizeof got);
  if (strcmp(got, cmd) != 0) die("unexpected reply", line);
  if (strstr(line, "rc=") != NULL) {
    char rc[16];
    field(line, "rc", rc, sizeof rc);
    if (strcmp(rc, "0") != 0) die("request failed", line);
  }
}

int main(void) {
  const char *fd_text = getenv("PMI_FD");
  const char *rank_text = getenv("PMI_RANK");
  const char *size_text = getenv("PMI_SIZE");
  if (fd_text == NULL || rank_text == NULL || size_text == NULL) {
    die("PMI_FD, PMI_RANK and PMI_SIZE must be set", NULL);
  }
  pmi_fd = atoi(fd_text);
  const int rank = atoi(rank_text), size = atoi(size_text);
  char line[2048], kvs[256], cmd[512], val[256], mine[25], want[25];

  send_line("cmd=init pmi_version=1 pmi_subversion=1\n");
  read_line(line, sizeof line);
  expect(line, "response_to_init");
  send_line("cmd=get_maxes\n");
  read_line(line, sizeof line);
  expect(line, "maxes");
  send_line("cmd=get_my_kvsname\n");
  read_line(line, sizeof line);
  expect(line, "my_kvsname");
  field(line, "kvsname", kvs, sizeof kvs);

  value_of(rank, mine);
  snprintf(cmd, sizeof cmd, "cmd=put kvsname=%s key=a%d value=%s\n", kvs, rank, mine);
  send_line(cmd);
  read_line(line, sizeof line);
  expect(line, "put_result");
  /* A commit is local in PMI-1: nothing goes on the wire. */
  send_line("cmd=barrier_in\n");
  read_line(line, sizeof line);
  expect(line, "barrier_out");
  for (int r = 0; r < size; ++r) {
    snprintf(cmd, sizeof cmd, "cmd=get kvsname=%s key=a%d\n", kvs, r);
    send_line(cmd);
    read_line(line, sizeof line);
    expect(line, "get_result");
    field(line, "value", val, sizeof val);
    value_of(r, want);
    if (strcmp(val, want) != 0) die("wrong value", line);
  }
  send_line("cmd=finalize\n");
  read_line(line, sizeof line);
  expect(line, "finalize_ack");
  return 0;
}
#endif
