// The event loop's dispatch: handlers per descriptor, removal while events
// are pending, and one-shot timers.
#include "event_loop.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zr {
namespace {

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
  ~Pipe() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
  }
  void put(const char* s) { ASSERT_EQ(write(w, s, 1), 1); }
};

TEST(EventLoop, CallsTheHandlerOfEachReadyDescriptor) {
  EventLoop loop;
  Pipe a, b;
  std::string seen;
  ASSERT_EQ(loop.watch(a.r, EPOLLIN, [&](uint32_t ev) { seen += (ev & EPOLLIN) ? "a" : "?"; }), 0);
  ASSERT_EQ(loop.watch(b.r, EPOLLIN, [&](uint32_t) { seen += "b"; }), 0);
  EXPECT_EQ(loop.watch(a.r, EPOLLIN, [](uint32_t) {}), -1) << "one handler per descriptor";
  b.put("x");
  EXPECT_EQ(loop.run_once(1000), 1);
  EXPECT_EQ(seen, "b");
  ASSERT_EQ(loop.unwatch(b.r), 0);
  a.put("x");
  b.put("x");
  loop.run_once(1000);
  EXPECT_EQ(seen, "ba");
}

TEST(EventLoop, DropsPendingEventsOfADescriptorRemovedOrReusedInThePass) {
  EventLoop loop;
  Pipe a, b;
  int calls_b = 0, calls_new = 0;
  int reused = -1;
  // Whichever of the two runs first closes the other and puts a fresh,
  // idle pipe on its descriptor number; the stale event must not reach it.
  auto take_over = [&](Pipe& other) {
    if (reused >= 0) return;
    loop.unwatch(other.r);
    close(other.r);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    ASSERT_EQ(fds[0], other.r) << "the lowest free descriptor is reused";
    reused = fds[0];
    close(fds[1]);
    other.r = fds[0];
    loop.watch(other.r, EPOLLIN, [&](uint32_t) { ++calls_new; });
  };
  loop.watch(a.r, EPOLLIN, [&](uint32_t) { take_over(b); });
  loop.watch(b.r, EPOLLIN, [&](uint32_t) {
    ++calls_b;
    take_over(a);
  });
  a.put("x");
  b.put("x");
  loop.run_once(1000);
  EXPECT_LE(calls_b, 1);
  EXPECT_EQ(calls_new, 0) << "an event of the closed descriptor went to its successor";
}

TEST(EventLoop, AHandlerMayRemoveItselfAndKeepsItsCapturesForTheCall) {
  EventLoop loop;
  Pipe a;
  std::string text = "kept";
  std::string seen;
  loop.watch(a.r, EPOLLIN, [&, copy = text](uint32_t) {
    loop.unwatch(a.r);
    seen = copy;  // the handler object must still be alive here
  });
  a.put("x");
  loop.run_once(1000);
  EXPECT_EQ(seen, "kept");
  EXPECT_FALSE(loop.watching(a.r));
}

TEST(EventLoop, TimersRunInTimeOrderOnceAndCanBeCancelled) {
  EventLoop loop;
  const int64_t now = monotonic_ms();
  std::vector<int> order;
  loop.add_timer(now + 30, [&] { order.push_back(3); });
  loop.add_timer(now - 5, [&] { order.push_back(1); });
  EventLoop::TimerId dropped = loop.add_timer(now + 10, [&] { order.push_back(99); });
  loop.add_timer(now + 20, [&] { order.push_back(2); });
  EXPECT_TRUE(loop.cancel_timer(dropped));
  EXPECT_FALSE(loop.cancel_timer(dropped));
  while (order.size() < 3) ASSERT_GE(loop.run_once(1000), 0);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_GE(monotonic_ms(), now + 30) << "the wait was not cut to the earliest timer";
  EXPECT_EQ(loop.run_once(0), 0);
  EXPECT_EQ(order.size(), 3u);
}

TEST(EventLoop, ATimerCancelledByAnEarlierOneInTheSamePassDoesNotRun) {
  EventLoop loop;
  const int64_t due = monotonic_ms() - 1;
  bool second_ran = false;
  EventLoop::TimerId second = 0;
  loop.add_timer(due, [&] { loop.cancel_timer(second); });
  second = loop.add_timer(due, [&] { second_ran = true; });
  loop.run_once(0);
  EXPECT_FALSE(second_ran);
}

TEST(EventLoop, ATimerArmedForNowByATimerWaitsForTheNextPass) {
  EventLoop loop;
  Pipe a;
  int ticks = 0, reads = 0;
  std::function<void()> tick = [&] {
    ++ticks;
    loop.add_timer(monotonic_ms(), tick);
  };
  loop.add_timer(monotonic_ms(), tick);
  loop.watch(a.r, EPOLLIN, [&](uint32_t) {
    ++reads;
    char c;
    ASSERT_EQ(read(a.r, &c, 1), 1);
  });
  a.put("x");
  loop.run_once(1000);
  EXPECT_EQ(ticks, 1);
  EXPECT_EQ(reads, 1);
  loop.run_once(1000);
  EXPECT_EQ(ticks, 2);
}

TEST(EventLoop, RunsHooksBeforeEveryWaitAndStopsWhenAsked) {
  EventLoop loop;
  int hooks = 0, passes = 0;
  loop.add_before_wait([&] { ++hooks; });
  std::function<void()> again = [&] {
    if (++passes == 3) {
      loop.stop();
    } else {
      loop.add_timer(monotonic_ms(), again);
    }
  };
  loop.add_timer(monotonic_ms(), again);
  EXPECT_EQ(loop.run(), 0);
  EXPECT_TRUE(loop.stopped());
  EXPECT_EQ(passes, 3);
  EXPECT_EQ(hooks, 3);
}

}  // namespace
}  // namespace zr
