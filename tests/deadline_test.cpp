#include "deadline.hpp"

#include <stdint.h>

#include <gtest/gtest.h>

namespace {

using pmgr::TimeVal;

struct RemainingCase {
  const char* name;
  TimeVal deadline;
  TimeVal now;
  bool not_passed;
  TimeVal remaining;  // checked only when not passed
};

void PrintTo(const RemainingCase& c, std::ostream* os) { *os << c.name; }

const RemainingCase kRemainingCases[] = {
    {"deadline_behind_within_second", {10, 500000}, {10, 700000}, false, {}},
    {"deadline_behind_by_seconds", {10, 900000}, {12, 100000}, false, {}},
    {"borrow_leaves_usec_only", {11, 100000}, {10, 900000}, true, {0, 200000}},
    {"equal_leaves_zero", {10, 500000}, {10, 500000}, true, {0, 0}},
    {"one_usec_left", {10, 500001}, {10, 500000}, true, {0, 1}},
    {"one_usec_late", {10, 500000}, {10, 500001}, false, {}},
    {"whole_seconds", {13, 250000}, {10, 250000}, true, {3, 0}},
    {"borrow_across_seconds", {13, 0}, {10, 999999}, true, {2, 1}},
    {"plain_difference", {10, 999999}, {10, 0}, true, {0, 999999}},
    // Fields beyond a second, as an unnormalised sum can leave them.
    {"deadline_usec_beyond_second", {10, 2500000}, {10, 0}, true, {2, 500000}},
    {"now_usec_beyond_second_not_passed", {12, 0}, {9, 2500000}, true, {0, 500000}},
    {"now_usec_beyond_second_passed", {10, 0}, {9, 2500000}, false, {}},
};

class Remaining : public ::testing::TestWithParam<RemainingCase> {};

TEST_P(Remaining, FollowsTheDeadlineRule) {
  const RemainingCase& c = GetParam();
  TimeVal left{-99, -99};
  EXPECT_EQ(pmgr::time_remaining(c.deadline, c.now, &left), c.not_passed);
  if (c.not_passed) {
    EXPECT_EQ(left.sec, c.remaining.sec);
    EXPECT_EQ(left.usec, c.remaining.usec);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Remaining, ::testing::ValuesIn(kRemainingCases),
                         [](const ::testing::TestParamInfo<RemainingCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(AddUsec, CarriesIntoSeconds) {
  TimeVal t = pmgr::add_usec({10, 900000}, 200000);
  EXPECT_EQ(t.sec, 11);
  EXPECT_EQ(t.usec, 100000);

  t = pmgr::add_usec({10, 999999}, 3000001);
  EXPECT_EQ(t.sec, 14);
  EXPECT_EQ(t.usec, 0);

  t = pmgr::add_usec({10, 400000}, 0);
  EXPECT_EQ(t.sec, 10);
  EXPECT_EQ(t.usec, 400000);
}

TEST(Now, NeverGoesBackwards) {
  TimeVal a = pmgr::now();
  TimeVal b = pmgr::now();
  EXPECT_GE(a.usec, 0);
  EXPECT_LT(a.usec, 1000000);
  EXPECT_TRUE(b.sec > a.sec || (b.sec == a.sec && b.usec >= a.usec));
}

TEST(ToTimespec, NormalisesForPpoll) {
  struct {
    TimeVal in;
    time_t sec;
    long nsec;
  } cases[] = {
      {{0, 0}, 0, 0},
      {{0, 200000}, 0, 200000000},
      {{2, 999999}, 2, 999999000},
      // The deadline rule can leave exactly a million microseconds.
      {{0, 1000000}, 1, 0},
      {{1, 2500000}, 3, 500000000},
  };
  for (const auto& c : cases) {
    timespec ts = pmgr::to_timespec(c.in);
    EXPECT_EQ(ts.tv_sec, c.sec) << c.in.sec << "." << c.in.usec;
    EXPECT_EQ(ts.tv_nsec, c.nsec) << c.in.sec << "." << c.in.usec;
  }
}

TEST(HeartbeatInterval, FifthOfLimit) {
  struct {
    int32_t timeout;
    int64_t usec;
  } cases[] = {
      {0, 0},         {-3, 0},        {1, 200000},     {3, 600000},
      {4, 800000},    {5, 1000000},   {7, 1000000},    {9, 1000000},
      {10, 2000000},  {14, 2000000},  {INT32_MAX, int64_t{INT32_MAX / 5} * 1000000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pmgr::heartbeat_interval_usec(c.timeout), c.usec) << c.timeout;
  }
}

// A wait past its deadline by more than half the limit (at least a
// second) was a stop of the process; less is a late wake-up on a busy host.
TEST(OverranByFar, HalfTheLimitAtLeastASecond) {
  struct {
    pmgr::TimeVal planned, now;
    int32_t timeout;
    bool stopped;
  } cases[] = {
      {{10, 0}, {10, 900000}, 1, false},  {{10, 0}, {11, 1}, 1, true},
      {{10, 0}, {14, 999999}, 10, false}, {{10, 0}, {15, 1}, 10, true},
      {{10, 500000}, {11, 400000}, 2, false}, {{10, 0}, {40, 0}, 11, true},
      {{10, 0}, {9, 0}, 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pmgr::overran_by_far(c.planned, c.now, c.timeout), c.stopped)
        << c.planned.sec << "." << c.planned.usec << " -> " << c.now.sec << "." << c.now.usec
        << " limit " << c.timeout;
  }
}

}  // namespace
