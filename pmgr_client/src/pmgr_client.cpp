// The client's whole C boundary: the five public calls.

#include "pmgr_client.h"

#include "client_state.hpp"
#include "control_requests.hpp"
#include "exchange.hpp"
#include "launch_env.hpp"

extern "C" {

int pmgr_client_init(int* /*argc_p*/, char*** /*argv_p*/, int32_t* nprocs_out,
                     int32_t* rank_out, int32_t* id_out, int32_t* smp_id_out,
                     int32_t* smp_process_out) {
  pmgr::read_launch_environment();
  const pmgr::ClientState& s = pmgr::client_state();
  *nprocs_out = s.pmgr_nprocs;
  *rank_out = s.pmgr_me;
  *id_out = s.pmgr_id;
  *smp_id_out = s.pmgr_smp_id;
  *smp_process_out = s.pmgr_smp_process;
  return 1;
}

int pmgr_exchange_addresses(const void* localaddr, int32_t addrlen,
                            void* alladdrs, int32_t* pids, char*** hostnames,
                            int32_t aggr_count) {
  pmgr::exchange_addresses(localaddr, addrlen, alladdrs, pids, hostnames,
                           aggr_count);
  return 1;
}

int pmgr_barrier(void) { return pmgr::barrier(); }

void pmgr_abort(int32_t code) { pmgr::abort_job(code); }

int pmgr_finalize(void) { return pmgr::finalize(); }

}  // extern "C"
