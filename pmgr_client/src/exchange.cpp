#include "exchange.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "bounded_io.hpp"
#include "client_state.hpp"
#include "deadline.hpp"
#include "fatal.hpp"
#include "keep_alive.hpp"
#include "wire_format.hpp"

namespace pmgr {

namespace {

constexpr unsigned kPause = 2;  // seconds before exit on connection failures

// The address a name of digits and dots stands for, as the resolver would
// read it, without the resolver: it would first read its configuration
// files, which costs every rank more than the rest of its connect.
bool numeric_ipv4(const char* name, in_addr* addr) {
  if (name[0] == '\0') return false;
  const char* c = name;
  for (; *c != '\0'; ++c) {
    if ((*c < '0' || *c > '9') && *c != '.') return false;
  }
  if (c[-1] == '.') return false;  // the resolver takes this for a name
  return inet_aton(name, addr) != 0;
}

void connect_to_launcher(ClientState& s) {
  const int me = s.pmgr_me;
  s.zavare_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s.zavare_socket < 0) fatal(0, 0, "Rank %d: socket: %s\n", me, strerror(errno));

  in_addr launcher_addr;
  if (!numeric_ipv4(s.zavare_hostname, &launcher_addr)) {
    hostent* host = gethostbyname(s.zavare_hostname);
    if (host == nullptr) {
      fatal(0, 0, "Rank %d: gethostbyname: %s\n", me, hstrerror(h_errno));
    }
    memcpy(&launcher_addr, host->h_addr_list[0], sizeof launcher_addr);
  }

  int flags = fcntl(s.zavare_socket, F_GETFL);
  if (flags < 0) {
    fatal(0, 0, "Rank %d: fcntl can get socket flags: %s\n", me, strerror(errno));
  }
  if (fcntl(s.zavare_socket, F_SETFL, flags | O_NONBLOCK) < 0) {
    fatal(0, 0, "Rank %d: fcntl can set socket flags: %s\n", me, strerror(errno));
  }

  sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(s.zavare_port));
  addr.sin_addr = launcher_addr;
  if (connect(s.zavare_socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 &&
      errno != EINPROGRESS) {
    fatal(0, 0, "Rank %d: connect: %s\n", me, strerror(errno));
  }

  // One wait with the whole time limit. A refused connection counts as
  // made here and shows up at the first send of the hello. A wait that
  // overran the limit by far was a stop of this process: it waits again.
  pollfd p{s.zavare_socket, POLLOUT | POLLPRI, 0};
  int ready = 0;
  for (;;) {
    timespec limit{s.timeout, 0};
    const TimeVal planned = add_usec(now(), int64_t{s.timeout} * 1000000);
    ready = ppoll(&p, 1, s.timeout != 0 ? &limit : nullptr, nullptr);
    if (ready != 0 || !overran_by_far(planned, now(), s.timeout)) break;
  }
  if (ready < 0) fatal(0, 0, "Rank %d: select: %s\n", me, strerror(errno));
  if (ready == 0) fatal(0, 0, "Rank %d: Connection timeout.\n", me);
  if (p.revents & POLLPRI) fatal(0, 0, "Rank %d: Connection error.\n", me);
}

// The hello (and, for debugger tables, the process id) leaves in one write
// where the socket takes it; the piece that failed still decides the message.
void send_hello(ClientState& s, const void* localaddr, int32_t addrlen,
                bool aggregation_on, int32_t aggr_count, const int32_t* pid) {
  unsigned char words[kHelloWordsSize];
  encode_hello(words, s.pmgr_me, addrlen, aggregation_on, aggr_count);
  // A negative length is not one the launcher can read: the words go out,
  // then the block fails.
  const bool block_ok = addrlen >= 0;
  iovec pieces[3] = {{words, kHelloWordsSize},
                     {const_cast<void*>(localaddr), block_ok ? static_cast<size_t>(addrlen) : 0},
                     {const_cast<int32_t*>(pid), block_ok && pid != nullptr ? sizeof *pid : 0}};
  int64_t done = 0;
  const int sent = writev_within(s.zavare_socket, pieces, 3, s.timeout, &done);
  if (sent == 0 && block_ok) return;
  const int err = sent == 0 ? EINVAL : errno;
  if (done < static_cast<int64_t>(kHelloWordsSize)) {
    fatal(kPause, 0, "Rank %d: write: %s\n", s.pmgr_me, strerror(err));
  }
  if (!block_ok || done < static_cast<int64_t>(kHelloWordsSize) + addrlen) {
    fatal(0, kPause, "Rank %d: write: %s\n", s.pmgr_me, strerror(err));
  }
  fatal(0, kPause, "write: %s\n", strerror(err));
}

void receive_address_table(ClientState& s, void* alladdrs, int32_t size) {
  int32_t got = readn(s.zavare_socket, alladdrs, size);
  if (got == size && size != 0) return;
  if (got == 0) fatal(0, kPause, "Rank %d: server closed connection\n", s.pmgr_me);
  fatal(0, kPause, "Rank %d: read: %s\n", s.pmgr_me, strerror(errno));
}

// Any failure of the debugger-table receives reads as a failed read.
void receive_or_die(int sock, void* buf, int32_t n) {
  if (readn(sock, buf, n) != n || n == 0) {
    fatal(0, kPause, "read: %s\n", strerror(errno));
  }
}

void receive_debugger_tables(ClientState& s, int32_t* allpids, int32_t* pids,
                             char*** hostnames) {
  const int32_t nprocs = s.pmgr_nprocs;
  receive_or_die(s.zavare_socket, allpids, 4 * nprocs);
  memcpy(pids, allpids, sizeof(int32_t) * static_cast<size_t>(nprocs));
  free(allpids);

  unsigned char length_be[4];
  receive_or_die(s.zavare_socket, length_be, 4);
  const int32_t length = static_cast<int32_t>(get_be32(length_be));

  char** table = static_cast<char**>(calloc(static_cast<size_t>(nprocs), sizeof(char*)));
  char* text = length >= 0 ? static_cast<char*>(malloc(static_cast<size_t>(length))) : nullptr;
  if (table == nullptr || (text == nullptr && length != 0)) {
    fatal(0, 0, "malloc error for allhostnames_p/allhostnames\n");
  }
  receive_or_die(s.zavare_socket, text, length);

  // The launcher's text ends at its first zero byte, and never beyond L.
  const size_t used = strnlen(text, static_cast<size_t>(length));
  char* names = static_cast<char*>(malloc(used + 1));
  if (names == nullptr) fatal(0, 0, "Can't allocate process list\n");
  memcpy(names, text, used);
  names[used] = '\0';
  if (!split_hostnames(names, nprocs, table)) {
    fatal(0, 0, "Invalid allhostnames : '%.*s' ", static_cast<int>(used), text);
  }
  free(text);
  *hostnames = table;
}

}  // namespace

void exchange_addresses(const void* localaddr, int32_t addrlen, void* alladdrs,
                        int32_t* pids, char*** hostnames, int32_t aggr_count) {
  ClientState& s = client_state();
  const int32_t my_pid = getpid();
  const bool debugger_tables = getenv("USE_TOTALVIEW") != nullptr;
  const bool aggregation_on = aggregation_enabled(getenv("DOZIDU_AGGR_ENABLE"));

  connect_to_launcher(s);
  int32_t* allpids = nullptr;
  if (debugger_tables) {
    allpids = static_cast<int32_t*>(malloc(sizeof(int32_t) * static_cast<size_t>(s.pmgr_nprocs)));
    if (allpids == nullptr) fatal(0, 0, "malloc error for allpids\n");
  }
  send_hello(s, localaddr, addrlen, aggregation_on, aggr_count,
             debugger_tables ? &my_pid : nullptr);

  int32_t table_size;
  if (!address_table_size(s.pmgr_nprocs, aggregation_on, aggr_count, &table_size)) {
    fatal(0, 0,
          "Rank %d: Address table size out of range for %d processes and "
          "aggregation count %d\n",
          s.pmgr_me, s.pmgr_nprocs, aggr_count);
  }
  receive_address_table(s, alladdrs, table_size);
  if (debugger_tables) receive_debugger_tables(s, allpids, pids, hostnames);

  if (pipe2(s.comp, O_CLOEXEC) < 0) {
    fatal(0, 0, "Rank %d: pipe: %s\n", s.pmgr_me, strerror(errno));
  }
  if (pthread_create(&s.ka_thread, nullptr, keep_alive, nullptr) != 0) {
    fatal(0, 1, "Rank %d: Can't create keep alive thread.\n", s.pmgr_me);
  }
}

}  // namespace pmgr
