// Barrier, abort and finalize: requests to the keep-alive thread.
#pragma once

#include <stdint.h>

namespace pmgr {

int barrier();
void abort_job(int32_t code);
int finalize();

}  // namespace pmgr
