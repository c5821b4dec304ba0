// A client for the tests to run as a child process: links the client
// library, plays one named scenario of public calls and prints what came
// back on standard output, one "key=value" line each, for the test to check.
//
// usage: client_scenario <scenario> [aggr_count [addrlen]]
//
//   exchange               exchange, print the results, exit 0
//   idle                   exchange, print, then sleep until ended
//   barrier2               exchange, two barriers
//   abort7                 exchange, abort with code 7, then a barrier
//   finalize               exchange, finalize (result and elapsed time)
//   finalize_twice         exchange, finalize twice, then barrier and abort
//   calls_before_exchange  barrier, abort and finalize first, then exchange
//                          and a barrier
//   highfd                 fill descriptors up to above 1024, exchange,
//                          print the socket's descriptor, a barrier, sleep
//
// The address block is addrlen bytes 0xa0, 0xa1, ...; the table buffer is
// followed by a guard of 32 bytes 0xee, printed along with it; pids start
// as 0x5a5a5a5a and hostnames as a marker, so untouched ones show.

#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "pmgr_client.h"

namespace {

constexpr size_t kGuard = 32;
constexpr unsigned char kGuardByte = 0xee;
constexpr int32_t kPidFill = 0x5a5a5a5a;

int32_t g_nprocs = 0;

// Output goes out in one write per line, never through stdio: the
// keep-alive thread may end the process with exit() at any moment, and
// exit() flushing a stream that this thread is still writing repeats bytes.
__attribute__((format(printf, 1, 2))) void emit(const char* fmt, ...) {
  char line[8192];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  size_t len = std::min(static_cast<size_t>(n), sizeof line - 1);
  size_t done = 0;
  while (done < len) {
    ssize_t k = write(1, line + done, len - done);
    if (k <= 0) return;
    done += static_cast<size_t>(k);
  }
}

double now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The table size the library is expected to fill; 0 outside the protocol's
// range (the library then ends the process before any receive).
size_t expected_table_size(int32_t aggr_count) {
  const char* enable = getenv("DOZIDU_AGGR_ENABLE");
  const bool on = enable != nullptr && atoi(enable) > 0;
  const long long per = on ? (2LL * aggr_count + 2) * 4 : 12;
  const long long total = per * g_nprocs;
  return total > 0 && total < (1 << 24) ? static_cast<size_t>(total) : 0;
}

void exchange(int32_t aggr_count, int32_t addrlen) {
  std::vector<unsigned char> local(static_cast<size_t>(addrlen) + 1);
  for (size_t i = 0; i < local.size(); ++i) local[i] = static_cast<unsigned char>(0xa0 + i);

  const size_t table = expected_table_size(aggr_count);
  std::vector<unsigned char> alladdrs(table + kGuard, kGuardByte);
  std::vector<int32_t> pids(static_cast<size_t>(g_nprocs), kPidFill);
  static char* marker[1];
  char** hostnames = marker;

  int rc = pmgr_exchange_addresses(local.data(), addrlen, alladdrs.data(), pids.data(),
                                   &hostnames, aggr_count);
  emit("exchange=%d\n", rc);

  std::string hex;
  char two[3];
  for (unsigned char b : alladdrs) {
    snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  emit("alladdrs=%s\n", hex.c_str());

  std::string list;
  for (int32_t p : pids) list += (list.empty() ? "" : ",") + std::to_string(p);
  emit("pids=%s\n", list.c_str());

  if (hostnames == marker) {
    emit("hostnames=untouched\n");
  } else {
    std::string names;
    for (int32_t i = 0; i < g_nprocs; ++i) names += std::string("[") + hostnames[i] + "]";
    emit("hostnames=%s\n", names.c_str());
    // The first name starts the one block that holds them all.
    free(hostnames[0]);
    free(hostnames);
  }
}

// Fills every descriptor up to 1029 so the next ones the library opens
// (socket first) land above 1024. Returns the first free descriptor.
int fill_descriptors() {
  rlimit lim;
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 2048) {
    lim.rlim_cur = lim.rlim_max >= 2048 ? 2048 : lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  while (fd >= 0 && fd < 1029) fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return -1;
  int probe = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (probe >= 0) close(probe);
  return probe;
}

void sleep_forever() {
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: client_scenario <scenario> [aggr_count [addrlen]]\n");
    return 2;
  }
  const std::string scenario = argv[1];
  const int32_t aggr_count = argc > 2 ? atoi(argv[2]) : 1;
  const int32_t addrlen = argc > 3 ? atoi(argv[3]) : 8;

  int32_t rank, id, smp_id, smp_process;
  pmgr_client_init(&argc, &argv, &g_nprocs, &rank, &id, &smp_id, &smp_process);

  if (scenario == "exchange") {
    exchange(aggr_count, addrlen);
  } else if (scenario == "idle") {
    exchange(aggr_count, addrlen);
    sleep_forever();
  } else if (scenario == "barrier2") {
    exchange(aggr_count, addrlen);
    emit("barrier=%d\n", pmgr_barrier());
    emit("barrier=%d\n", pmgr_barrier());
  } else if (scenario == "overlapping_barriers") {
    // Callers must not overlap barriers; a second thread's request while
    // the first is outstanding ends the process.
    exchange(aggr_count, addrlen);
    std::thread first([] { pmgr_barrier(); });
    first.detach();
    usleep(200 * 1000);
    pmgr_barrier();
    emit("second barrier returned\n");
  } else if (scenario == "abort7") {
    exchange(aggr_count, addrlen);
    pmgr_abort(7);
    emit("abort returned\n");
    emit("barrier=%d\n", pmgr_barrier());
  } else if (scenario == "finalize") {
    exchange(aggr_count, addrlen);
    const double start = now_ms();
    emit("finalize=%d\n", pmgr_finalize());
    emit("finalize_ms=%.0f\n", now_ms() - start);
  } else if (scenario == "finalize_twice") {
    exchange(aggr_count, addrlen);
    emit("finalize=%d\n", pmgr_finalize());
    emit("finalize=%d\n", pmgr_finalize());
    emit("barrier=%d\n", pmgr_barrier());
    pmgr_abort(3);
  } else if (scenario == "calls_before_exchange") {
    emit("barrier=%d\n", pmgr_barrier());
    pmgr_abort(3);
    emit("finalize=%d\n", pmgr_finalize());
    exchange(aggr_count, addrlen);
    emit("barrier=%d\n", pmgr_barrier());
  } else if (scenario == "highfd") {
    const int first_free = fill_descriptors();
    if (first_free <= 1024) {
      emit("skip: cannot open descriptors above 1024\n");
      return 77;
    }
    exchange(aggr_count, addrlen);
    // The socket is the first descriptor the exchange opens.
    char link[64] = "";
    const std::string path = "/proc/self/fd/" + std::to_string(first_free);
    ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
    if (n > 0) link[n] = '\0';
    emit("socket_fd_above_1024=%s\n", strncmp(link, "socket:", 7) == 0 ? "yes" : "no");
    emit("barrier=%d\n", pmgr_barrier());
    sleep_forever();
  } else {
    fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
    return 2;
  }
  return 0;
}
