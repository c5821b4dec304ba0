// The status flags of an open descriptor, changed without losing the others.
#pragma once

namespace zr {

// Makes the descriptor's open file non-blocking and keeps its other status
// flags (O_APPEND and the like). 0, or -1 with errno, named "fcntl".
// O_NONBLOCK belongs to the open file, not the number: every descriptor
// that shares it (after dup or fork) becomes non-blocking too.
int set_nonblocking(int fd);

}  // namespace zr
