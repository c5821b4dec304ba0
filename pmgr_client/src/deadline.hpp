// Deadline arithmetic for every timed wait of the client.
#pragma once

#include <stdint.h>
#include <time.h>

namespace pmgr {

struct TimeVal {
  int64_t sec;
  int64_t usec;
};

// The current time of a clock that never jumps: a deadline must not move
// when someone sets the wall clock.
TimeVal now();

// t plus the given microseconds, normalised.
TimeVal add_usec(TimeVal t, int64_t usec);

// Remaining time from now to deadline. Returns false when the deadline has
// passed; a remaining time of zero has not passed.
bool time_remaining(TimeVal deadline, TimeVal now, TimeVal* remaining);

// A remaining time as a ppoll time limit.
timespec to_timespec(TimeVal remaining);

// Whether a wait planned to end at `planned` and ending at `now` overran
// its time limit of `timeout` seconds by far (more than half the limit, at
// least a second): the process was stopped (Ctrl-Z, SIGSTOP, a suspended
// machine) and could not hear the launcher meanwhile. A library may not
// install a SIGCONT handler; this is how it tells a stop from silence.
bool overran_by_far(TimeVal planned, TimeVal now, int32_t timeout);

// The pause between heartbeats for a time limit in seconds, in microseconds:
// a fifth of the limit, in whole seconds where that is at least one second,
// in milliseconds below that. 0 for no time limit (no heartbeats).
int64_t heartbeat_interval_usec(int32_t timeout);

}  // namespace pmgr
