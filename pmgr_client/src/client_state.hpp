// The client's one state record. Only the client's own sources include this.
#pragma once

#include <pthread.h>
#include <stdint.h>

namespace pmgr {

struct ClientState {
  char* zavare_hostname = nullptr;
  int32_t zavare_port = 0;
  int32_t pmgr_nprocs = 0;
  int32_t pmgr_me = 0;
  int32_t pmgr_id = 0;
  int32_t pmgr_smp_id = 0;
  int32_t pmgr_smp_process = 0;
  // Seconds; 0 means no limit. A missing ZAVARE_TIMEOUT keeps this default.
  int32_t timeout = 3;
  int zavare_socket = -1;
  // Control pipe: read end, write end; -1, -1 while no pipe exists.
  int comp[2] = {-1, -1};
  pthread_t ka_thread{};
  pthread_mutex_t barrier_mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t barrier_cond = PTHREAD_COND_INITIALIZER;
  // Barriers released by the launcher; guarded by barrier_mutex.
  int32_t barrier_id = 0;
  // Owned by the keep-alive thread alone: 1 while our "b" is outstanding.
  // It survives a finalize so that a stale barrier is never forgotten.
  int inbarrier = 0;
};

ClientState& client_state();

}  // namespace pmgr
