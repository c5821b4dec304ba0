/*
 * The remote shell of bench/agent_loadgen's simulated hosts, for --rsh:
 *
 *   agent_rsh FIFO HOST COMMAND...
 *
 * Instead of running COMMAND (zavare_agent --connect ADDR:PORT ...) on HOST
 * it reads the job's secret from its standard input, as the agent would,
 * and writes one line "HOST ADDR:PORT SECRET LAUNCHER_PID" into FIFO, where
 * the load generator opens HOST's link. Then, like a remote shell, it stays
 * until its standard input ends.
 */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: agent_rsh FIFO HOST COMMAND...\n");
    return 255;
  }
  const char *connect = NULL;
  for (int i = 3; i < argc && connect == NULL; ++i) {
    const char *at = strstr(argv[i], "--connect");
    if (at == NULL) continue;
    if (at[9] == ' ' || at[9] == '=') {
      connect = at + 10;
    } else if (at[9] == '\0' && i + 1 < argc) {
      connect = argv[i + 1];
    }
  }
  if (connect == NULL) {
    fprintf(stderr, "agent_rsh: no --connect in the command\n");
    return 255;
  }
  connect += strspn(connect, "'\"");
  size_t addr_len = strcspn(connect, " '\"");
  char secret[256];
  size_t got = 0;
  for (;;) {
    if (got == sizeof secret - 1) break;
    ssize_t n = read(STDIN_FILENO, secret + got, 1);
    if (n <= 0 || secret[got] == '\n') break;
    ++got;
  }
  secret[got] = '\0';
  if (got == 0) {
    fprintf(stderr, "agent_rsh: no secret on standard input\n");
    return 255;
  }
  char line[1024];
  int len = snprintf(line, sizeof line, "%s %.*s %s %d\n", argv[2], (int)addr_len, connect, secret,
                     (int)getppid());
  if (len <= 0 || (size_t)len >= sizeof line) return 255;
  int fd = open(argv[1], O_WRONLY | O_CLOEXEC);
  /* One write under PIPE_BUF: whole, never mixed with another shell's. */
  if (fd < 0 || write(fd, line, (size_t)len) != len) {
    perror("agent_rsh: FIFO");
    return 255;
  }
  close(fd);
  char buf[256];
  while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  return 0;
}
