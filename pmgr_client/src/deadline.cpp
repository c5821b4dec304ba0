/*
 * Keeps deadlines as second and microsecond pairs on the monotonic clock. A timed wait adds its
 * limit to now(), gets what is left from time_remaining, converts it with to_timespec, and
 * afterwards asks overran_by_far whether the process had been stopped.
 */
#include "deadline.hpp"

namespace pmgr {

constexpr int64_t kUsecPerSec = 1000000;

TimeVal now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return TimeVal{ts.tv_sec, ts.tv_nsec / 1000};
}

TimeVal add_usec(TimeVal t, int64_t usec) {
  t.sec += usec / kUsecPerSec;
  t.usec += usec % kUsecPerSec;
  if (t.usec >= kUsecPerSec) {
    t.usec -= kUsecPerSec;
    t.sec += 1;
  }
  return t;
}

bool time_remaining(TimeVal deadline, TimeVal n, TimeVal* remaining) {
  // Borrows whole seconds to keep the microseconds from going negative: for deadline 10 s 200000
  // and now 8 s 700000, now becomes 9 s -300000, leaving 1 s 500000.
  if (deadline.usec < n.usec) {
    int64_t k = (n.usec - deadline.usec) / kUsecPerSec + 1;
    n.usec -= kUsecPerSec * k;
    n.sec += k;
  }
  if (deadline.usec - n.usec > kUsecPerSec) {
    int64_t k = (deadline.usec - n.usec) / kUsecPerSec;
    n.usec += kUsecPerSec * k;
    n.sec -= k;
  }
  remaining->sec = deadline.sec - n.sec;
  remaining->usec = deadline.usec - n.usec;
  return !(deadline.sec < n.sec);
}

timespec to_timespec(TimeVal r) {
  r.sec += r.usec / kUsecPerSec;
  r.usec %= kUsecPerSec;
  timespec ts;
  ts.tv_sec = r.sec;
  ts.tv_nsec = r.usec * 1000;
  return ts;
}

bool overran_by_far(TimeVal planned, TimeVal n, int32_t timeout) {
  const int64_t late = (n.sec - planned.sec) * kUsecPerSec + (n.usec - planned.usec);
  int64_t gap = int64_t{timeout} * kUsecPerSec / 2;
  if (gap < kUsecPerSec) gap = kUsecPerSec;
  return late > gap;
}

int64_t heartbeat_interval_usec(int32_t timeout) {
  if (timeout <= 0) return 0;
  // Integer division: 12 gives 2 whole seconds, while 3 gives 0 and falls through to 600000
  // microseconds.
  int64_t whole = timeout / 5;
  if (whole >= 1) return whole * kUsecPerSec;
  // A whole-second fifth would be 0 here and the thread would spin.
  return int64_t{timeout} * kUsecPerSec / 5;
}

}  // namespace pmgr
