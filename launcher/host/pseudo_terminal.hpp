// A pseudo-terminal for a rank's standard output: the C library
// line-buffers a terminal, so the rank's lines show as it writes them
// instead of when its buffer fills or it exits.
#pragma once

namespace zr {

// Opens a pair: *master for the launcher (non-blocking), *slave for the
// rank, both close-on-exec and neither a controlling terminal of anyone.
// The slave passes bytes through unchanged (no "\n" to "\r\n", no echo, no
// signals from control characters). 0; or -1 with errno and *call naming
// the call that failed, nothing left open.
int open_pseudo_terminal(int* master, int* slave, const char** call);

// How OutputPipes gets its pairs; tests put a stand-in here.
using PtyOpener = int (*)(int* master, int* slave, const char** call);

}  // namespace zr
