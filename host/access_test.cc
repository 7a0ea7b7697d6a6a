// SPDX-License-Identifier: Apache-2.0
// Login, session check and logout apart from HTTP, with a fast stand-in hash and an
// injected clock.
#include "access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>

#include "envelope.h"
#include "test_support.h"

namespace kolvhost {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(ParseLoginBodyTest, TakesTwoStringsAndNeverQuotesThePassword) {
  struct Case {
    std::string body;
    int code;
  };
  for (const Case& c : std::vector<Case>{
           {.body = R"({"username":"admin","password":"s3cret!"})", .code = 0},
           {.body = R"({"username":"admin","password":"s3cret!")", .code = kErrBadJson},
           {.body = R"({"username":"admin","password":"s3cret!","password":"x"})",
           .code = kErrBadJson},
           {.body = R"(["admin","s3cret!"])", .code = kErrBadEnvelope},
           {.body = R"({"username":"admin"})", .code = kErrBadEnvelope},
           {.body = R"({"username":"admin","password":7})", .code = kErrBadEnvelope},
           {.body = R"({"username":"","password":"s3cret!"})", .code = kErrBadEnvelope},
           {.body = R"({"username":"admin","password":""})", .code = kErrBadEnvelope},
           {.body = R"({"username":"admin","password":"s3cret!","remember":true})",
           .code = kErrBadEnvelope},
           {.body = "{\"username\":\"admin\",\"password\":\"" + std::string(1025, 'p') + "\"}",
           .code = kErrBadEnvelope},
       }) {
    std::string user, password, message;
    EXPECT_EQ(ParseLoginBody(c.body, &user, &password, &message), c.code) << c.body;
    if (c.code == 0) {
      EXPECT_EQ(user, "admin");
      EXPECT_EQ(password, "s3cret!");
    } else {
      EXPECT_THAT(message, Not(HasSubstr("s3cret"))) << c.body;
      EXPECT_THAT(message, Not(HasSubstr("ppp"))) << c.body;
    }
  }
}

Json::Value Parse(const std::string& text) {
  Json::Value v;
  std::string errors;
  std::istringstream in(text);
  Json::CharReaderBuilder b;
  EXPECT_TRUE(Json::parseFromStream(b, in, &v, &errors)) << text;
  return v;
}

// "$t$SALT$" + password: a hash that costs nothing.
std::string FakeHash(const std::string& password, const std::string& setting) {
  const auto second = setting.find('$', 3);
  return setting.substr(0, second + 1) + password;
}

class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(dir_, "");
    WriteAccounts("admin:$t$a$right\nops:$t$b$other\n");
    AccessOptions o;
    o.accounts_file = dir_ + "/passwd";
    o.sessions = SessionOptions{60, 600, 8};
    o.device_secret = std::string(32, 'k');
    access_ = std::make_unique<AccessControl>(
        o, [this] { return now_; },
        [this](const std::string& p, const std::string& s) {
          ++hashes_;
          return FakeHash(p, s);
        });
    std::string error;
    ASSERT_TRUE(access_->Load(&error)) << error;
  }
  void TearDown() override { access_.reset(); }
  void WriteAccounts(const std::string& text) {
    std::ofstream(dir_ + "/passwd") << text;
    chmod((dir_ + "/passwd").c_str(), 0600);
  }
  AccessAnswer Login(const std::string& user, const std::string& password,
                     const std::string& peer = "10.0.0.1", const char* cookie = nullptr) {
    Json::Value body;
    body["username"] = user;
    body["password"] = password;
    AccessAnswer now;
    std::promise<AccessAnswer> later;
    if (access_->Login(WriteJson(body), peer, cookie, &now,
                       [&](AccessAnswer a) { later.set_value(a); }))
      return now;
    return later.get_future().get();
  }
  // The cookie header that a browser sends back after `a`.
  static std::string CookieOf(const AccessAnswer& a) {
    return a.set_cookie.substr(0, a.set_cookie.find(';'));
  }

  kolvtest::TempDir temp_;
  const std::string dir_ = temp_.path();
  std::chrono::steady_clock::time_point now_{seconds(1000)};
  std::unique_ptr<AccessControl> access_;
  std::atomic<int> hashes_{0};
};

TEST_F(AccessTest, ALoginGivesACookieAndATokenThatCallsNeed) {
  const AccessAnswer a = Login("admin", "right");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_THAT(a.set_cookie, ::testing::MatchesRegex(
                                "kolv_session=[0-9a-f]{64}; HttpOnly; SameSite=Strict; Path=/"));
  const Json::Value data = Parse(a.body)["data"];
  const std::string token = data["csrf_token"].asString();
  EXPECT_EQ(data["idle_timeout_s"].asInt(), 60);
  const std::string cookie = CookieOf(a);
  std::string message;
  EXPECT_EQ(access_->CheckCall(cookie.c_str(), token.c_str(), &message), 0);
  EXPECT_EQ(access_->CheckCall(nullptr, token.c_str(), &message), kErrNoSession);
  EXPECT_EQ(access_->CheckCall(("x=1; " + cookie).c_str(), nullptr, &message), kErrBadCsrf);
  EXPECT_EQ(access_->CheckCall(cookie.c_str(), "0123", &message), kErrBadCsrf);
  EXPECT_EQ(access_->CheckCall(cookie.c_str(), "", &message), kErrBadCsrf);

  const AccessAnswer s = access_->Session(cookie.c_str());
  EXPECT_EQ(Parse(s.body)["data"]["csrf_token"].asString(), token);
  EXPECT_EQ(access_->Logout(cookie.c_str(), nullptr).status, 403);  // a logout needs the token too
  const AccessAnswer out = access_->Logout(cookie.c_str(), token.c_str());
  EXPECT_EQ(out.status, 200);
  EXPECT_THAT(out.set_cookie,
              HasSubstr("kolv_session=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0"));
  EXPECT_EQ(access_->CheckCall(cookie.c_str(), token.c_str(), &message), kErrNoSession);
  EXPECT_EQ(access_->Session(cookie.c_str()).status, 401);
  EXPECT_EQ(access_->Logout(cookie.c_str(), nullptr).status, 200);  // nothing left to end
}

TEST_F(AccessTest, AWrongPasswordAndAnUnknownUserGetTheSameAnswer) {
  const int hashes = hashes_;
  const AccessAnswer wrong = Login("admin", "wrong"), unknown = Login("nobody", "right");
  EXPECT_EQ(hashes_, hashes + 2);
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, unknown.body);
  EXPECT_EQ(wrong.body,
            R"({"success":false,"error":{"code":4022,"detail":"wrong user name or password"}})");
  EXPECT_EQ(wrong.set_cookie, "");
}

TEST_F(AccessTest, ALoginReplacesTheSessionItCameWith) {
  const AccessAnswer first = Login("admin", "right");
  const std::string old_cookie = CookieOf(first);
  const AccessAnswer second = Login("admin", "right", "10.0.0.1", old_cookie.c_str());
  ASSERT_EQ(second.status, 200);
  EXPECT_NE(CookieOf(second), old_cookie);
  EXPECT_EQ(access_->Session(old_cookie.c_str()).status, 401);
  EXPECT_EQ(access_->Session(CookieOf(second).c_str()).status, 200);
}

TEST_F(AccessTest, ThrottledLoginsWaitWithoutHashing) {
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Login("admin", "wrong").status, 401);
  const int hashes = hashes_;
  const AccessAnswer a = Login("admin", "right");
  EXPECT_EQ(hashes_, hashes);
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(a.retry_after, 1u);
  EXPECT_THAT(a.body,
              HasSubstr(R"("code":4023,"detail":"too many failed logins; try again in 1 s")"));
  EXPECT_EQ(Login("admin", "right", "10.0.0.2").status, 200);
  now_ += seconds(1);
  EXPECT_EQ(Login("admin", "right").status, 200);
}

TEST_F(AccessTest, SessionsEndWhenIdleAndWhenTheirPasswordChanges) {
  const std::string admin = CookieOf(Login("admin", "right")),
                    ops = CookieOf(Login("ops", "other"));
  now_ += seconds(59);
  EXPECT_EQ(access_->Session(admin.c_str()).status, 200);
  WriteAccounts("admin:$t$c$changed\nops:$t$b$other\n");
  std::string error;
  ASSERT_TRUE(access_->Load(&error)) << error;
  EXPECT_EQ(access_->Session(admin.c_str()).status, 401);
  EXPECT_EQ(access_->Session(ops.c_str()).status, 200);
  EXPECT_EQ(Login("admin", "right").status, 401);
  EXPECT_EQ(Login("admin", "changed").status, 200);
  // A bad file keeps the accounts in use.
  WriteAccounts("admin:changed\n");
  EXPECT_FALSE(access_->Load(&error));
  EXPECT_EQ(Login("ops", "other").status, 200);
  now_ += seconds(60);
  EXPECT_EQ(access_->Session(ops.c_str()).status, 401);
}

// OWASP's device cookie: 10,000 wrong passwords from the admin's own address, and the
// admin's browser, with the cookie of its last login, gets in at its first try; the
// cookie is the admin's alone and a new one comes with each login.
TEST_F(AccessTest, TenThousandGuessesFromTheSameAddressDoNotLockOutAKnownBrowser) {
  const AccessAnswer first = Login("admin", "right");
  ASSERT_EQ(first.status, 200);
  EXPECT_THAT(first.set_device,
              ::testing::MatchesRegex("kolv_device=[0-9a-f]{112}; Max-Age=15552000; HttpOnly; "
                                      "SameSite=Strict; Path=/webapi"));
  const std::string device = first.set_device.substr(0, first.set_device.find(';'));
  int throttled = 0;
  for (int i = 0; i < 10000; ++i)
    throttled += Login("admin", "guess " + std::to_string(i)).status == 429;
  EXPECT_GT(throttled, 9900);
  EXPECT_EQ(Login("admin", "right").status, 429);  // the address without the cookie waits
  const int hashes = hashes_;
  const AccessAnswer mine = Login("admin", "right", "10.0.0.1", device.c_str());
  EXPECT_EQ(mine.status, 200) << mine.body;
  EXPECT_EQ(hashes_, hashes + 1);
  EXPECT_NE(mine.set_device.substr(0, mine.set_device.find(';')), device);
  // Another user's login with the admin's cookie is an unknown browser's.
  EXPECT_EQ(Login("ops", "other", "10.0.0.1", device.c_str()).status, 429);
  // A forged one is none.
  std::string forged = device;
  forged.back() = forged.back() == '0' ? '1' : '0';
  EXPECT_EQ(Login("admin", "right", "10.0.0.1", forged.c_str()).status, 429);
}

TEST(DeviceSecretTest, MadeOnceKeptAndRefusedWhenOthersMayReadIt) {
  kolvtest::TempDir dir;
  const std::string path = dir.path() + "/secret";
  std::string first, again, error;
  bool created = false;
  ASSERT_TRUE(LoadOrCreateDeviceSecret(path, &first, &created, &error)) << error;
  EXPECT_TRUE(created);
  EXPECT_EQ(first.size(), 32u);
  ASSERT_TRUE(LoadOrCreateDeviceSecret(path, &again, &created, &error)) << error;
  EXPECT_FALSE(created);
  EXPECT_EQ(again, first);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  EXPECT_FALSE(LoadOrCreateDeviceSecret(path, &again, &created, &error));
  EXPECT_THAT(error, HasSubstr("its group or others may read it"));
  ASSERT_EQ(symlink(path.c_str(), (dir.path() + "/link").c_str()), 0);
  EXPECT_FALSE(LoadOrCreateDeviceSecret(dir.path() + "/link", &again, &created, &error));
  EXPECT_THAT(error, HasSubstr("a symbolic link"));
  std::ofstream(dir.path() + "/short") << "abc\n";
  chmod((dir.path() + "/short").c_str(), 0600);
  EXPECT_FALSE(LoadOrCreateDeviceSecret(dir.path() + "/short", &again, &created, &error));
  EXPECT_THAT(error, HasSubstr("not 64 hex digits"));
  EXPECT_FALSE(LoadOrCreateDeviceSecret(dir.path() + "/none/secret", &again, &created, &error));
}

}  // namespace
}  // namespace kolvhost
