// When a rank's standard output cannot be a pseudo-terminal: which
// failures mean there is none to be had (the host falls back to pipes),
// and what the user is told once.
#pragma once

#include <stdint.h>

#include <string>

namespace zr {

// True for an errno from opening a pseudo-terminal that a pipe would not
// have met: the kernel's pty limit (ENOSPC, EAGAIN), no /dev/ptmx or
// /dev/pts (ENOENT, ENODEV, ENXIO, EIO), a container or device policy that
// denies them (EACCES, EPERM). Out of descriptors or memory (EMFILE,
// ENFILE, ENOMEM) a pipe fails as well: that is the rank's start failing,
// as for any other stream.
bool pty_shortage(int err);

// "no pseudo-terminal to be had for rank 3's output (posix_openpt: No
// space left on device); the rest of this host's ranks write to pipes",
// without the program's name.
std::string pty_shortage_text(int32_t rank, const std::string& call, int err);

}  // namespace zr
