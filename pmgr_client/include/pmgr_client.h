/*
 * pmgr_client: the process-manager client of a parallel job.
 *
 * A launcher starts every process of a job with its launch parameters in the
 * environment. Each process calls pmgr_client_init once, then
 * pmgr_exchange_addresses once; afterwards it may call pmgr_barrier any number
 * of times, pmgr_abort, and pmgr_finalize once.
 *
 * Failures the process cannot recover from are not returned: the client
 * prints a message on standard error and ends the process with status 1.
 */
#ifndef PMGR_CLIENT_H
#define PMGR_CLIENT_H

#include <stdint.h>

#if defined(__GNUC__)
#define PMGR_API __attribute__((visibility("default")))
#else
#define PMGR_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Reads and validates the launch environment. Writes the five outputs only
 * when every check passed and returns 1; otherwise ends the process. */
PMGR_API int pmgr_client_init(int *argc_p, char ***argv_p, int32_t *nprocs_out,
                              int32_t *rank_out, int32_t *id_out,
                              int32_t *smp_id_out, int32_t *smp_process_out);

/* Sends this process's address block to the launcher and receives the
 * address table of the whole job into alladdrs (12 bytes per process, or
 * (2 * aggr_count + 2) * 4 bytes per process when DOZIDU_AGGR_ENABLE is
 * greater than 0). With USE_TOTALVIEW set, also fills pids (one entry per
 * process) and stores a newly allocated host-name table through hostnames.
 * Returns 1; ends the process on any failure. */
PMGR_API int pmgr_exchange_addresses(const void *localaddr, int32_t addrlen,
                                     void *alladdrs, int32_t *pids,
                                     char ***hostnames, int32_t aggr_count);

/* Blocks until every process of the job has entered the barrier. Returns 1,
 * or 0 when called before the exchange or after finalize. */
PMGR_API int pmgr_barrier(void);

/* Asks the launcher to abort the job with code; returns at once. */
PMGR_API void pmgr_abort(int32_t code);

/* Closes the launcher connection in order. Returns 1, or 0 when called
 * before the exchange or a second time. */
PMGR_API int pmgr_finalize(void);

#ifdef __cplusplus
}
#endif

#endif /* PMGR_CLIENT_H */
