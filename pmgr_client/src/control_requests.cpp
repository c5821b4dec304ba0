#include "control_requests.hpp"

#include <stdio.h>
#include <unistd.h>

#include "client_state.hpp"
#include "wire_format.hpp"

namespace pmgr {

namespace {

// Results of writes into the control pipe are not examined: the pipe is
// ours and only fails when the process is already beyond help.
void put(int fd, const void* bytes, size_t n) {
  ssize_t ignored = write(fd, bytes, n);
  (void)ignored;
}

}  // namespace

int barrier() {
  ClientState& s = client_state();
  pthread_mutex_lock(&s.barrier_mutex);
  if (s.comp[1] == -1) {
    fprintf(stderr, "Rank %d: pmgr_barrier: Pipe not initialized.\n", s.pmgr_me);
    pthread_mutex_unlock(&s.barrier_mutex);
    return 0;
  }
  // Holding the lock from the request to the wait means a release can never
  // be counted before the target is taken.
  put(s.comp[1], &kBarrier, 1);
  const int32_t target = s.barrier_id + 1;
  do {
    pthread_cond_wait(&s.barrier_cond, &s.barrier_mutex);
  } while (s.barrier_id != target);
  pthread_mutex_unlock(&s.barrier_mutex);
  return 1;
}

void abort_job(int32_t code) {
  ClientState& s = client_state();
  if (s.comp[1] == -1) {
    fprintf(stderr, "Rank %d: pmgr_abort: Pipe not initialized.\n", s.pmgr_me);
    return;
  }
  put(s.comp[1], &kAbort, 1);
  put(s.comp[1], &code, sizeof code);
}

int finalize() {
  ClientState& s = client_state();
  if (s.comp[1] == -1) {
    fprintf(stderr, "Rank %d: pmgr_finalize: Pipe not initialized.\n", s.pmgr_me);
    return 0;
  }
  put(s.comp[1], &kFinalize, 1);
  pthread_join(s.ka_thread, nullptr);
  close(s.comp[0]);
  close(s.comp[1]);
  s.comp[0] = -1;
  s.comp[1] = -1;
  close(s.zavare_socket);
  return 1;
}

}  // namespace pmgr
