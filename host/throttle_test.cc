// SPDX-License-Identifier: Apache-2.0
// The login throttle on an injected clock.
#include "throttle.h"

#include <gtest/gtest.h>

#include <vector>

namespace kolvhost {
namespace {

using std::chrono::seconds;

class ThrottleTest : public ::testing::Test {
 protected:
  LoginThrottle Make(ThrottleOptions o = {}) {
    return LoginThrottle(o, [this] { return now_; });
  }
  // One checked attempt that fails; false when it was not let through.
  bool Fail(LoginThrottle& t, const std::string& addr, const std::string& user) {
    if (t.Begin(addr, user)) return false;
    t.Finish(addr, user, false);
    return true;
  }
  std::chrono::steady_clock::time_point now_{seconds(100000)};
};

TEST_F(ThrottleTest, FiveFailuresThenWaitsThatGrowToACap) {
  LoginThrottle t = Make();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Fail(t, "10.0.0.1", "admin")) << i;
  std::vector<unsigned> waits;
  for (int i = 0; i < 9; ++i) {
    const unsigned w = t.Begin("10.0.0.1", "admin");
    ASSERT_GT(w, 0u);
    waits.push_back(w);
    EXPECT_EQ(t.Begin("10.0.0.1", "other"), w);  // the address waits, whatever the user
    now_ += seconds(w);
    ASSERT_TRUE(Fail(t, "10.0.0.1", "admin"));
  }
  EXPECT_EQ(waits, (std::vector<unsigned>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
}

TEST_F(ThrottleTest, AFloodFromOneAddressDoesNotLockTheUserOutOfAnother) {
  LoginThrottle t = Make();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Fail(t, "10.0.0.66", "admin"));
  for (int i = 0; i < 1000; ++i) ASSERT_GT(t.Begin("10.0.0.66", "admin"), 0u);
  // A clean address goes through; one that has failed itself waits for the user's
  // failures too.
  ASSERT_EQ(t.Begin("10.0.0.2", "admin"), 0u);
  t.Finish("10.0.0.2", "admin", true);
  EXPECT_GT(t.Begin("10.0.0.66", "admin"), 0u);  // the flooding address still waits
}

TEST_F(ThrottleTest, GuessesFromManyAddressesAtOneUserAreThrottled) {
  LoginThrottle t = Make();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Fail(t, "10.0.1." + std::to_string(i), "admin"));
  // Each of those addresses has failed: they all wait for the user's failures.
  for (int i = 0; i < 5; ++i) EXPECT_GT(t.Begin("10.0.1." + std::to_string(i), "admin"), 0u) << i;
  EXPECT_EQ(t.Begin("10.0.1.9", "admin"), 0u);
}

TEST_F(ThrottleTest, AttemptsUnderWayCountAndASuccessForgets) {
  LoginThrottle t = Make();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(t.Begin("10.0.0.1", "admin"), 0u);
  EXPECT_GT(t.Begin("10.0.0.1", "admin"), 0u);  // five checks under way at once are the most
  t.Cancel("10.0.0.1", "admin");
  EXPECT_EQ(t.Begin("10.0.0.1", "admin"), 0u);
  for (int i = 0; i < 4; ++i) t.Finish("10.0.0.1", "admin", false);
  t.Finish("10.0.0.1", "admin", true);
  t.Finish("10.0.0.1", "admin", false);
  EXPECT_EQ(t.Begin("10.0.0.1", "admin"), 0u);
}

TEST_F(ThrottleTest, FailuresAreForgottenAndMemoryIsBounded) {
  ThrottleOptions o;
  o.max_entries = 8;
  LoginThrottle t = Make(o);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Fail(t, "10.0.0.1", "admin"));
  now_ += seconds(o.forget_s);
  EXPECT_EQ(t.Begin("10.0.0.1", "admin"), 0u);
  t.Finish("10.0.0.1", "admin", false);
  EXPECT_EQ(t.Begin("10.0.0.1", "admin"), 0u);  // one failure since
  t.Cancel("10.0.0.1", "admin");
  for (int i = 0; i < 10000; ++i) {
    Fail(t, "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256),
         "user" + std::to_string(i));
    ASSERT_LE(t.size(), 2 * o.max_entries);
  }
}

// 10,000 guesses from the admin's own address (a neighbour behind the same NAT), with
// time passing between them: the admin's browser with its device cookie goes through
// at once. Failures made with a device cookie hold back that cookie only.
TEST_F(ThrottleTest, AKnownDeviceIsNotHeldBackByItsNeighbours) {
  LoginThrottle t = Make();
  int checked = 0;
  for (int i = 0; i < 10000; ++i) {
    if (t.Begin("10.0.0.1", "admin") == 0) {
      t.Finish("10.0.0.1", "admin", false);
      ++checked;
    }
    now_ += std::chrono::milliseconds(50);
  }
  EXPECT_GT(checked, 5);
  EXPECT_GT(t.Begin("10.0.0.1", "admin"), 0u);  // the neighbours wait
  EXPECT_EQ(t.BeginDevice("nonce-of-the-admin"), 0u);
  t.FinishDevice("nonce-of-the-admin", true);

  // A stolen or guessed-with cookie: its failures throttle it alone.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(t.BeginDevice("d1"), 0u) << i;
    t.FinishDevice("d1", false);
  }
  EXPECT_GT(t.BeginDevice("d1"), 0u);
  EXPECT_EQ(t.BeginDevice("d2"), 0u);
  t.CancelDevice("d2");
  EXPECT_EQ(t.Begin("10.0.0.2", "admin"), 0u);
  t.Cancel("10.0.0.2", "admin");
  now_ += seconds(1);
  EXPECT_EQ(t.BeginDevice("d1"), 0u);  // one wait, then one more try
}

}  // namespace
}  // namespace kolvhost
