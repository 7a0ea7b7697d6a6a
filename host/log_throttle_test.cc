// SPDX-License-Identifier: Apache-2.0
// Rate limit of repeated log lines.
#include "log_throttle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using kolvhost::LogThrottle;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(LogThrottleTest, BurstThenCountThenReport) {
  LogThrottle t(3, std::chrono::seconds(10));
  const char* refused = "refused %s";
  const char* other = "other %s";
  const auto t0 = LogThrottle::Clock::now();
  int logged = 0;
  for (int i = 0; i < 10; ++i) logged += t.Admit(refused, "refused " + std::to_string(i), t0);
  EXPECT_EQ(logged, 3);
  EXPECT_TRUE(t.Admit(other, "other kind", t0)) << "another kind has a budget of its own";
  EXPECT_THAT(t.TakeReports(t0 + std::chrono::seconds(5)), IsEmpty()) << "window not over";
  EXPECT_FALSE(t.Admit(refused, "refused 10", t0 + std::chrono::seconds(9)));
  EXPECT_THAT(t.TakeReports(t0 + std::chrono::seconds(10)),
              ElementsAre("8 similar messages suppressed in the last 10 s; the last: refused 10"));
  // Reported: a new window with a new budget.
  EXPECT_TRUE(t.Admit(refused, "refused 11", t0 + std::chrono::seconds(11)));
  EXPECT_EQ(t.suppressed_total(), 8u);
}

TEST(LogThrottleTest, ReportsEverythingAtExit) {
  LogThrottle t(1, std::chrono::seconds(10));
  const char* k = "k";
  const auto t0 = LogThrottle::Clock::now();
  EXPECT_TRUE(t.Admit(k, "a", t0));
  EXPECT_FALSE(t.Admit(k, "b", t0));
  EXPECT_THAT(t.TakeReports(t0, true),
              ElementsAre("1 similar message suppressed in the last 1 s; the last: b"));
  EXPECT_THAT(t.TakeReports(t0, true), IsEmpty());
}

}  // namespace
