// The address exchange with the launcher.
#pragma once

#include <stdint.h>

namespace pmgr {

void exchange_addresses(const void* localaddr, int32_t addrlen,
                        void* alladdrs, int32_t* pids, char*** hostnames,
                        int32_t aggr_count);

}  // namespace pmgr
