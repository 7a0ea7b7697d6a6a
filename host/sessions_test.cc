// SPDX-License-Identifier: Apache-2.0
// Sessions: ids, expiry on an injected clock, the cap, and the cookie parser.
#include "sessions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace kolvhost {
namespace {

using std::chrono::seconds;

class SessionsTest : public ::testing::Test {
 protected:
  SessionStore Store(size_t max = 32) {
    return SessionStore(SessionOptions{300, 3600, max}, [this] { return now_; });
  }
  std::chrono::steady_clock::time_point now_{seconds(1000)};
};

TEST_F(SessionsTest, NewSessionsHaveLongRandomIdsAndTokens) {
  SessionStore store = Store();
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string token;
    const std::string id = store.Create("admin", &token);
    EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{64}"));
    EXPECT_THAT(token, ::testing::MatchesRegex("[0-9a-f]{32}"));
    EXPECT_TRUE(seen.insert(id).second);
    EXPECT_TRUE(seen.insert(token).second);
    SessionStore::Session s;
    ASSERT_TRUE(store.Lookup(id, &s));
    EXPECT_EQ(s.user, "admin");
    EXPECT_EQ(s.csrf_token, token);
  }
}

TEST_F(SessionsTest, ForgedAndUnknownIdsAreRefused) {
  SessionStore store = Store();
  std::string token;
  const std::string id = store.Create("admin", &token);
  SessionStore::Session s;
  std::string forged = id;
  forged.back() = forged.back() == '0' ? '1' : '0';  // right selector, wrong verifier
  for (const std::string& bad :
       {forged, std::string(64, '0'), id.substr(0, 32), id + "0", std::string()})
    EXPECT_FALSE(store.Lookup(bad, &s)) << bad;
  store.Remove(forged);  // does not end the real one
  EXPECT_TRUE(store.Lookup(id, &s));
  store.Remove(id);
  EXPECT_FALSE(store.Lookup(id, &s));
}

TEST_F(SessionsTest, IdleSessionsEndAndUseKeepsThemUntilTheirLifetime) {
  SessionStore store = Store();
  std::string token;
  SessionStore::Session s;
  const std::string idle = store.Create("admin", &token);
  now_ += seconds(299);
  EXPECT_TRUE(store.Lookup(idle, &s));  // and restarts the idle timeout
  now_ += seconds(299);
  EXPECT_TRUE(store.Lookup(idle, &s));
  now_ += seconds(300);
  EXPECT_FALSE(store.Lookup(idle, &s));

  const std::string busy = store.Create("admin", &token);
  for (int t = 0; t + 200 < 3600; t += 200) {
    ASSERT_TRUE(store.Lookup(busy, &s)) << t;
    now_ += seconds(200);
  }
  now_ += seconds(200);
  EXPECT_FALSE(store.Lookup(busy, &s));  // 3600 s after its login, used or not
  EXPECT_EQ(store.size(), 0u);
}

TEST_F(SessionsTest, TheOldestSessionGoesAtTheCap) {
  SessionStore store = Store(3);
  std::string token;
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(store.Create("u" + std::to_string(i), &token));
    now_ += seconds(1);
  }
  SessionStore::Session s;
  EXPECT_EQ(store.size(), 3u);
  EXPECT_FALSE(store.Lookup(ids[0], &s));
  EXPECT_FALSE(store.Lookup(ids[1], &s));
  for (int i = 2; i < 5; ++i) EXPECT_TRUE(store.Lookup(ids[i], &s)) << i;
  store.RemoveIf([](const std::string& user) { return user == "u3"; });
  EXPECT_FALSE(store.Lookup(ids[3], &s));
  EXPECT_TRUE(store.Lookup(ids[4], &s));
}

// Logins of other users, however many, never end the admin's one session: a user's
// own cap takes that user's oldest, the cap of all the oldest of whoever has most.
TEST_F(SessionsTest, LoginsOfOneUserNeverEndAnotherUsersSession) {
  SessionStore store(SessionOptions{300, 3600, 10, 4}, [this] { return now_; });
  std::string token;
  SessionStore::Session s;
  const std::string admin = store.Create("admin", &token);
  now_ += seconds(1);
  std::vector<std::string> guest;
  for (int i = 0; i < 40; ++i) {
    guest.push_back(store.Create("guest", &token));
    now_ += seconds(1);
  }
  EXPECT_TRUE(store.Lookup(admin, &s));
  EXPECT_EQ(s.user, "admin");
  EXPECT_EQ(store.size(), 5u);  // the admin's and the guest's newest four
  for (size_t i = 0; i < guest.size(); ++i)
    EXPECT_EQ(store.Lookup(guest[i], &s), i >= guest.size() - 4) << i;

  // At the cap of all (10): users with one each come; the one with four gives up its
  // oldest for the last of them.
  std::vector<std::string> one;
  for (int i = 0; i < 6; ++i) {
    one.push_back(store.Create("u" + std::to_string(i), &token));
    now_ += seconds(1);
  }
  EXPECT_EQ(store.size(), 10u);
  EXPECT_TRUE(store.Lookup(admin, &s));
  for (const std::string& id : one) EXPECT_TRUE(store.Lookup(id, &s));
  EXPECT_FALSE(store.Lookup(guest[guest.size() - 4], &s));
  EXPECT_TRUE(store.Lookup(guest[guest.size() - 3], &s));
  EXPECT_TRUE(store.Lookup(guest.back(), &s));

  EXPECT_EQ(store.RemoveOthers("guest", guest.back()), 2u);
  EXPECT_TRUE(store.Lookup(guest.back(), &s));
  EXPECT_FALSE(store.Lookup(guest[guest.size() - 2], &s));
  EXPECT_TRUE(store.Lookup(admin, &s));
}

TEST(CookieValueTest, FindsTheNamedCookieAndRefusesOddValues) {
  const std::string id(64, 'a');
  struct Case {
    std::string header, value;
  };
  for (const Case& c : std::vector<Case>{
           {.header = "kolv_session=" + id, .value = id},
           {.header = "a=1; kolv_session=" + id + "; b=2", .value = id},
           {.header = "a=1;kolv_session=\"" + id + "\"", .value = id},
           {.header = "  kolv_session=" + id + "  ", .value = id},
           {.header = "xkolv_session=" + id, .value = ""},
           {.header = "kolv_session_x=" + id, .value = ""},
           {.header = "kolv_session=" + id + "Z", .value = ""},
           {.header = "kolv_session=", .value = ""},
           {.header = "kolv_session=" + std::string(200, 'a'), .value = ""},
           {.header = "kolv_session", .value = ""},
           {.header = ";;;=;", .value = ""},
           {.header = "", .value = ""},
       })
    EXPECT_EQ(CookieValue(c.header, "kolv_session"), c.value) << c.header;
}

}  // namespace
}  // namespace kolvhost
