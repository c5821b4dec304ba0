// The thread that owns the launcher connection after the exchange.
#pragma once

namespace pmgr {

// Thread start routine. Sends heartbeats while a time limit is set,
// forwards the caller's barrier, abort and finalize requests from the
// control pipe, and releases a waiting barrier. Returns only after a
// finalize request; every other way out ends the process.
void* keep_alive(void* unused);

}  // namespace pmgr
