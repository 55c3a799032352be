// The retransmission timer table on a clock the test moves: deadlines fall
// due on their millisecond, re-arming and cancelling take back what was
// pending, and ids run from 1 to the size the table was made with.
#include "platform/timers.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/fake_clock.h"

namespace brantlow::platform {
namespace {

std::vector<int> dueIds(TimerTable& timers, int capacity = 64) {
  std::vector<TimerTable::Due> due(static_cast<size_t>(capacity));
  const int count = timers.takeDue(due.data(), capacity);
  std::vector<int> ids;
  for (int i = 0; i < count; ++i) ids.push_back(due[static_cast<size_t>(i)].id);
  return ids;
}

TEST(TimerTableTest, DeadlinesFallDueOnTheirMillisecondAcrossTheTickWrap) {
  // 300 ms before the 32-bit tick count wraps: every deadline lies past it.
  test::FakeClock clock((int64_t{1} << 32) - 300);
  TimerTable timers(3, test::FakeClock::source());
  timers.arm(1, 700);
  timers.arm(2, 1000);
  timers.arm(3, 50);  // raised to the minimum
  EXPECT_EQ(timers.msUntilNext(), 100);
  clock.advance(99);
  EXPECT_EQ(dueIds(timers), std::vector<int>{});
  EXPECT_EQ(timers.msUntilNext(), 1);
  clock.advance(1);
  EXPECT_EQ(dueIds(timers), std::vector<int>{3});
  timers.cancel(3);
  EXPECT_EQ(timers.msUntilNext(), 600);
  clock.advance(600);
  EXPECT_EQ(dueIds(timers), std::vector<int>{1});
  timers.cancel(1);
  clock.advance(299);
  EXPECT_EQ(timers.msUntilNext(), 1);
  clock.advance(1);
  EXPECT_EQ(dueIds(timers), std::vector<int>{2});
  // A timer stays due until it is cancelled or armed again.
  clock.advance(5000);
  EXPECT_EQ(dueIds(timers), std::vector<int>{2});
  EXPECT_EQ(timers.msUntilNext(), 0);
}

TEST(TimerTableTest, ReArmingAndCancellingTakeBackWhatWasPending) {
  test::FakeClock clock;
  TimerTable timers(2, test::FakeClock::source());
  timers.arm(1, 500);
  clock.advance(400);
  timers.arm(1, 500);  // from now, not from the first arming
  clock.advance(100);
  EXPECT_EQ(dueIds(timers), std::vector<int>{});
  clock.advance(400);
  TimerTable::Due due[2];
  ASSERT_EQ(timers.takeDue(due, 2), 1);
  EXPECT_TRUE(timers.current(due[0]));
  // Re-armed after takeDue saw it: that expiry is no longer the timer's.
  timers.arm(1, 500);
  EXPECT_FALSE(timers.current(due[0]));
  clock.advance(500);
  ASSERT_EQ(timers.takeDue(due, 2), 1);
  timers.cancel(1);
  EXPECT_FALSE(timers.current(due[0]));
  EXPECT_FALSE(timers.armed(1));
  EXPECT_EQ(timers.msUntilNext(), -1);
}

TEST(TimerTableTest, IdsRunFromOneToTheTableSize) {
  test::FakeClock clock;
  TimerTable timers(1024, test::FakeClock::source());
  EXPECT_EQ(timers.count(), 1024);
  for (int id : {0, 1, 512, 1024, 1025, -1}) timers.arm(id, 100);
  for (int id : {1, 512, 1024}) EXPECT_TRUE(timers.armed(id)) << id;
  for (int id : {0, 1025, -1}) EXPECT_FALSE(timers.armed(id)) << id;
  clock.advance(100);
  EXPECT_EQ(dueIds(timers), (std::vector<int>{1, 512, 1024}));
  EXPECT_EQ(dueIds(timers, 2), (std::vector<int>{1, 512}));  // no more than asked for
  EXPECT_FALSE(timers.current({1025, 0}));
}

}  // namespace
}  // namespace brantlow::platform
