/* Ports between ranks of one job: rank 0 opens a port and publishes it,
 * the last rank looks it up, they accept and connect over MPI_COMM_SELF
 * and trade a message on the intercommunicator, then disconnect; rank 0
 * unpublishes and a later lookup fails. Then the same two join over a TCP
 * socket (MPI_Comm_join): rank 0 listens on every address it has and
 * sends the port and its IPv4 addresses to the last rank, which connects
 * to the first that answers. Errors are returned, not fatal, and each
 * step prints what it got. Run with at least 2 ranks.
 *
 * With the argument "stranded", the last rank connects to a port that
 * nobody accepts on, and waits there, while rank 0 aborts with code 5:
 * the job must end all the same. */
#define _GNU_SOURCE /* accept4 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <mpi.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static const char *kService = "zavare-ports-test";
enum { kMaxAddrs = 16 };

static int failures = 0;

static void say_error(int rank, const char *what, int err) {
  char text[MPI_MAX_ERROR_STRING];
  int len = 0, cls = 0;
  MPI_Error_class(err, &cls);
  MPI_Error_string(err, text, &len);
  (void)len;
  if (cls == MPI_ERR_NAME) {
    printf("rank %d: %s failed: MPI_ERR_NAME\n", rank, what);
  } else {
    printf("rank %d: %s failed: class %d\n", rank, what, cls);
  }
  fflush(stdout);
  fprintf(stderr, "rank %d: %s: %s\n", rank, what, text);
}

static int check(int rank, const char *what, int err) {
  if (err == MPI_SUCCESS) return 1;
  say_error(rank, what, err);
  ++failures;
  return 0;
}

/* A message each way on the intercommunicator, rank 0's side first. */
static void trade(MPI_Comm inter, int rank, const char *how) {
  int value = rank == 0 ? 42 : 0;
  MPI_Status st;
  if (rank == 0) {
    if (!check(rank, "send", MPI_Send(&value, 1, MPI_INT, 0, 7, inter))) return;
    if (!check(rank, "recv", MPI_Recv(&value, 1, MPI_INT, 0, 8, inter, &st))) return;
  } else {
    if (!check(rank, "recv", MPI_Recv(&value, 1, MPI_INT, 0, 7, inter, &st))) return;
    int reply = value + 1;
    if (!check(rank, "send", MPI_Send(&reply, 1, MPI_INT, 0, 8, inter))) return;
  }
  printf("rank %d: got %d over the %s intercommunicator\n", rank, value, how);
  fflush(stdout);
}

static void ports(int rank, int looker) {
  char port[MPI_MAX_PORT_NAME] = "";
  char found[MPI_MAX_PORT_NAME] = "";
  MPI_Comm inter = MPI_COMM_NULL;
  if (rank == looker) {
    int err = MPI_Lookup_name("zavare-never-published", MPI_INFO_NULL, found);
    if (err == MPI_SUCCESS) {
      printf("rank %d: lookup of an unpublished name succeeded\n", rank);
      ++failures;
    } else {
      say_error(rank, "lookup of an unpublished name", err);
    }
  }
  if (rank == 0) {
    if (check(rank, "open port", MPI_Open_port(MPI_INFO_NULL, port)) &&
        check(rank, "publish", MPI_Publish_name(kService, MPI_INFO_NULL, port))) {
      printf("rank 0: published %s\n", kService);
      fflush(stdout);
    }
  }
  MPI_Barrier(MPI_COMM_WORLD);
  if (rank == looker) {
    if (check(rank, "lookup", MPI_Lookup_name(kService, MPI_INFO_NULL, found))) {
      printf("rank %d: looked up %s\n", rank, kService);
      fflush(stdout);
    }
  }
  /* The port itself, to check the lookup against. */
  if (rank == 0) MPI_Send(port, MPI_MAX_PORT_NAME, MPI_CHAR, looker, 1, MPI_COMM_WORLD);
  if (rank == looker) {
    MPI_Recv(port, MPI_MAX_PORT_NAME, MPI_CHAR, 0, 1, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    if (strcmp(port, found) != 0) {
      printf("rank %d: looked up '%s', published '%s'\n", rank, found, port);
      ++failures;
    }
  }
  if (rank == 0) {
    if (check(rank, "accept", MPI_Comm_accept(port, MPI_INFO_NULL, 0, MPI_COMM_SELF, &inter))) {
      trade(inter, rank, "accepted");
      check(rank, "disconnect", MPI_Comm_disconnect(&inter));
    }
    if (check(rank, "unpublish", MPI_Unpublish_name(kService, MPI_INFO_NULL, port))) {
      printf("rank 0: unpublished %s\n", kService);
      fflush(stdout);
    }
    check(rank, "close port", MPI_Close_port(port));
  } else if (rank == looker) {
    if (check(rank, "connect", MPI_Comm_connect(found, MPI_INFO_NULL, 0, MPI_COMM_SELF, &inter))) {
      trade(inter, rank, "connected");
      check(rank, "disconnect", MPI_Comm_disconnect(&inter));
    }
  }
  MPI_Barrier(MPI_COMM_WORLD);
  if (rank == looker) {
    int err = MPI_Lookup_name(kService, MPI_INFO_NULL, found);
    if (err == MPI_SUCCESS) {
      printf("rank %d: lookup after unpublish found %s\n", rank, found);
      ++failures;
    } else {
      say_error(rank, "lookup after unpublish", err);
    }
  }
}

/* What rank 0 sends the last rank: where it listens. */
struct Where {
  int port;
  int count;
  unsigned int addrs[kMaxAddrs]; /* IPv4, network order, loopback last */
};

static void join(int rank, int looker) {
  struct Where w;
  int fd = -1;
  memset(&w, 0, sizeof w);
  if (rank == 0) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a;
    socklen_t len = sizeof a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (listener < 0 || bind(listener, (struct sockaddr *)&a, sizeof a) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, (struct sockaddr *)&a, &len) != 0) {
      perror("rank 0: listen");
      MPI_Abort(MPI_COMM_WORLD, 3);
    }
    w.port = ntohs(a.sin_port);
    struct ifaddrs *ifs = NULL, *i;
    if (getifaddrs(&ifs) == 0) {
      for (int loop = 0; loop < 2; ++loop) {
        for (i = ifs; i != NULL && w.count < kMaxAddrs; i = i->ifa_next) {
          if (i->ifa_addr == NULL || i->ifa_addr->sa_family != AF_INET) continue;
          unsigned int addr = ((struct sockaddr_in *)i->ifa_addr)->sin_addr.s_addr;
          if ((ntohl(addr) >> 24 == 127) == (loop == 1)) w.addrs[w.count++] = addr;
        }
      }
      freeifaddrs(ifs);
    }
    MPI_Send(&w, sizeof w, MPI_BYTE, looker, 2, MPI_COMM_WORLD);
    fd = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
    close(listener);
  } else if (rank == looker) {
    MPI_Recv(&w, sizeof w, MPI_BYTE, 0, 2, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    for (int k = 0; k < w.count && fd < 0; ++k) {
      struct sockaddr_in a;
      memset(&a, 0, sizeof a);
      a.sin_family = AF_INET;
      a.sin_port = htons((unsigned short)w.port);
      a.sin_addr.s_addr = w.addrs[k];
      fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd >= 0 && connect(fd, (struct sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        fd = -1;
      }
    }
  }
  if (rank == 0 || rank == looker) {
    MPI_Comm inter = MPI_COMM_NULL;
    if (fd < 0) {
      printf("rank %d: no socket to join over\n", rank);
      ++failures;
    } else if (check(rank, "join", MPI_Comm_join(fd, &inter))) {
      trade(inter, rank, "joined");
      check(rank, "disconnect", MPI_Comm_disconnect(&inter));
    }
    if (fd >= 0) close(fd);
  }
}

int main(int argc, char **argv) {
  int rank, size;
  MPI_Init(&argc, &argv);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
  MPI_Comm_set_errhandler(MPI_COMM_SELF, MPI_ERRORS_RETURN);
  const int looker = size - 1;
  if (argc > 1 && strcmp(argv[1], "stranded") == 0) {
    MPI_Comm inter = MPI_COMM_NULL;
    if (rank == looker) {
      printf("rank %d: connecting to a port nobody accepts on\n", rank);
      fflush(stdout);
    }
    MPI_Barrier(MPI_COMM_WORLD);
    if (rank == 0) MPI_Abort(MPI_COMM_WORLD, 5);
    if (rank == looker) MPI_Comm_connect("zavare-nobody", MPI_INFO_NULL, 0, MPI_COMM_SELF, &inter);
    MPI_Finalize();
    return 0;
  }
  ports(rank, looker);
  MPI_Barrier(MPI_COMM_WORLD);
  join(rank, looker);
  MPI_Finalize();
  return failures == 0 ? 0 : 1;
}
