// The one way the client ends the process on an unrecoverable failure.
#pragma once

namespace pmgr {

// Waits sleep_before seconds, prints the message on standard error, waits
// sleep_after seconds and exits with status 1. The pauses give the launcher
// time to notice the failure of other ranks before this one disappears.
[[noreturn]] void fatal(unsigned sleep_before, unsigned sleep_after,
                        const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Exit with status 1 and nothing printed: the keep-alive thread's way out
// when the launcher is gone, where any message would only be noise.
[[noreturn]] void fatal_quietly();

}  // namespace pmgr
