// SPDX-License-Identifier: Apache-2.0
// Access control over real HTTP on loopback: kolv-webapid with an accounts file,
// its refusals, the login throttle under a flood, expiry, reload, TLS, and the
// client's login.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "test_support.h"
#include "unique_fd.h"

namespace {

using kolvtest::Exchange;
using kolvtest::HostProcess;
using kolvtest::HttpResponse;
using kolvtest::LogIn;
using kolvtest::PostRequest;
using kolvtest::PostTo;
using ::testing::HasSubstr;
using ::testing::Not;

using Clock = std::chrono::steady_clock;

const std::string kPassword = "correct horse battery";
const std::string kEcho =
    R"({"api":"Test.Host","version":1,"method":"echo","params":{"value":"x"}})";
const std::string kEchoAnswer = R"({"success":true,"data":{"has_value":true,"value":"x"}})";

HttpResponse CallWith(unsigned port, const std::string& headers) {
  return Exchange(port, PostRequest(port, kEcho, "application/json", headers));
}

// Waits (bounded) until the host's log has `text`.
bool WaitForLog(const HostProcess& host, const std::string& text) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (host.log().find(text) == std::string::npos) {
    if (Clock::now() >= deadline) return false;
    usleep(10000);
  }
  return true;
}

class AuthTest : public ::testing::Test {
 protected:
  void StartHost(std::vector<std::string> extra = {}) {
    ASSERT_TRUE(kolvtest::WriteAuthFile(passwd(), "admin", kPassword));
    std::vector<std::string> args = {"--modules", KOLV_TEST_MODULE_DIR, "--auth-file", passwd(),
                                     "--verbose"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(host_.Start(args)) << host_.log();
  }
  void TearDown() override {
    const int status = host_.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << host_.log();
    // Whatever a test did, no secret reached the log.
    const std::string log = host_.log();
    EXPECT_THAT(log, Not(HasSubstr(kPassword)));
    std::ifstream in(passwd());
    std::string line;
    while (std::getline(in, line))
      if (line.find(':') != std::string::npos && line[0] != '#') {
        EXPECT_THAT(log, Not(HasSubstr(line.substr(line.find(':') + 1))));
      }
    for (const std::string& secret : secrets_) EXPECT_THAT(log, Not(HasSubstr(secret)));
  }
  std::string passwd() const { return dir_.path() + "/passwd"; }
  unsigned port() const { return host_.port(); }
  kolvtest::Login Login(const std::string& source = "") {
    kolvtest::Login l = LogIn(port(), "admin", kPassword, source);
    EXPECT_EQ(l.response.status, 200) << l.response.body;
    secrets_.push_back(l.cookie.substr(l.cookie.find('=') + 1));
    secrets_.push_back(l.csrf);
    return l;
  }

  kolvtest::TempDir dir_;
  HostProcess host_;
  std::vector<std::string> secrets_;
};

TEST_F(AuthTest, CallsNeedALiveSessionAndItsToken) {
  mkdir((dir_.path() + "/www").c_str(), 0755);
  std::ofstream(dir_.path() + "/www/index.html") << "<!doctype html><title>login</title>";
  StartHost({"--www", dir_.path() + "/www"});
  const kolvtest::Login a = Login(), b = Login();
  const std::string forged = "kolv_session=" + std::string(64, 'a');
  ASSERT_THAT(a.cookie, ::testing::MatchesRegex("kolv_session=[0-9a-f]{64}"));
  EXPECT_EQ(a.response.headers.at("set-cookie"), a.cookie + "; HttpOnly; SameSite=Strict; Path=/");
  EXPECT_THAT(
      a.response.body,
      ::testing::MatchesRegex(
          R"(\{"success":true,"data":\{"csrf_token":"[0-9a-f]{32}","idle_timeout_s":300\}\})"));
  struct Case {
    const char* name;
    std::string headers;
    int status, code;
  };
  const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(port()) + "\r\n";
  for (const Case& c : std::vector<Case>{
           {.name = "no cookie",
    .headers = "X-KOLV-CSRF: " + a.csrf + "\r\n",
    .status = 401,
    .code = 4020},
           {.name = "forged session",
           .headers = "Cookie: " + forged + "\r\nX-KOLV-CSRF: " + a.csrf + "\r\n",
           .status = 401,
           .code = 4020},
           {.name = "a session id cut short",
           .headers = "Cookie: " + a.cookie.substr(0, 40) + "\r\nX-KOLV-CSRF: " + a.csrf + "\r\n",
           .status = 401,
           .code = 4020},
           {.name = "no token",
           .headers = "Cookie: " + a.cookie + "\r\n",
           .status = 403,
           .code = 4021},
           {.name = "wrong token",
           .headers = "Cookie: " + a.cookie + "\r\nX-KOLV-CSRF: " + std::string(32, '0') + "\r\n",
           .status = 403,
           .code = 4021},
           {.name = "another session's token",
           .headers = "Cookie: " + a.cookie + "\r\nX-KOLV-CSRF: " + b.csrf + "\r\n",
           .status = 403,
           .code = 4021},
           {.name = "foreign origin",
           .headers = a.headers() + "Origin: http://evil.test\r\n",
           .status = 403,
           .code = 4008},
           {.name = "right", .headers = a.headers() + origin, .status = 200, .code = 0},
       }) {
    const HttpResponse r = CallWith(port(), c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.code)
      EXPECT_THAT(r.body, HasSubstr("{\"code\":" + std::to_string(c.code) + ",")) << c.name;
    else
      EXPECT_EQ(r.body, kEchoAnswer) << c.name;
  }
  // A reloaded page asks for its session's token.
  HttpResponse s =
      Exchange(port(), PostTo(port(), "/webapi/session", "{}", "Cookie: " + a.cookie + "\r\n"));
  EXPECT_EQ(s.body, a.response.body);
  EXPECT_EQ(Exchange(port(), PostTo(port(), "/webapi/session", "{}", "Cookie: " + forged + "\r\n"))
                .status,
            401);

  // After logout the session is gone, the other one lives.
  const HttpResponse out = Exchange(port(), PostTo(port(), "/webapi/logout", "{}", a.headers()));
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.headers.at("set-cookie"),
            "kolv_session=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0");
  EXPECT_EQ(CallWith(port(), a.headers()).status, 401);
  EXPECT_EQ(CallWith(port(), b.headers()).body, kEchoAnswer);

  // Logins from another site's page are refused before any password is checked;
  // static files stay public.
  const std::string login = R"({"username":"admin","password":")" + kPassword + "\"}";
  EXPECT_EQ(Exchange(port(), PostTo(port(), "/webapi/login", login, "Origin: http://evil.test\r\n"))
                .status,
            403);
  EXPECT_EQ(
      Exchange(port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) + "\r\n\r\n")
          .status,
      200);
}

TEST_F(AuthTest, AnUnknownUserAndAWrongPasswordGetTheSameAnswer) {
  StartHost();
  const HttpResponse wrong = LogIn(port(), "admin", "not it").response;
  const HttpResponse unknown = LogIn(port(), "root", kPassword).response;
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(unknown.status, wrong.status);
  EXPECT_EQ(unknown.body, wrong.body);
  EXPECT_EQ(wrong.body,
            R"({"success":false,"error":{"code":4022,"detail":"wrong user name or password"}})");
  EXPECT_EQ(wrong.headers.count("set-cookie"), 0u);
  // A name typed into the wrong field is not logged.
  EXPECT_THAT(host_.log(), HasSubstr("failed login for an unknown user from 127.0.0.1"));
  EXPECT_THAT(host_.log(), Not(HasSubstr("root")));
  const std::string bad[] = {R"({"username":"admin"})", R"({"username":"admin","password":"x")",
                             "[]"};
  for (const std::string& body : bad)
    EXPECT_EQ(Exchange(port(), PostTo(port(), "/webapi/login", body)).status, 400) << body;
}

// A thousand wrong passwords (or more) from one address: after five they wait (429
// with Retry-After) without being checked, while the right user logs in from another
// address and works. The flood goes on until that login and call are done.
TEST_F(AuthTest, AFloodOfGuessesIsThrottledAndTheRightUserStillGetsIn) {
  StartHost();
  const std::string guess =
      PostTo(port(), "/webapi/login", R"({"username":"admin","password":"guess"})");
  std::atomic<int> sent{0}, wrong{0}, throttled{0}, other{0};
  std::atomic<bool> mine_done{false}, bad_retry{false};
  std::vector<std::thread> flood;
  for (int t = 0; t < 4; ++t) {
    flood.emplace_back([&] {
      const kolv::UniqueFd fd = kolvtest::ConnectFd(port());
      while (sent < 1000 || !mine_done) {
        ++sent;
        if (!kolvtest::SendAll(fd.get(), guess)) break;
        const HttpResponse r = kolvtest::ReadResponse(fd.get());
        if (r.status == 401) {
          ++wrong;
        } else if (r.status == 429) {
          ++throttled;
          const int wait =
              r.headers.count("retry-after") ? std::stoi(r.headers.at("retry-after")) : 0;
          if (wait < 1 || wait > 60) bad_retry = true;
        } else {
          ++other;
        }
      }
    });
  }
  while (sent < 20) usleep(1000);
  const kolvtest::Login mine = Login("127.0.0.2");
  EXPECT_EQ(CallWith(port(), mine.headers()).body, kEchoAnswer);
  mine_done = true;
  for (auto& t : flood) t.join();
  EXPECT_GE(sent, 1000);
  EXPECT_EQ(wrong + throttled, sent);
  EXPECT_EQ(other, 0);
  EXPECT_GE(wrong, 5);
  EXPECT_LE(wrong, 16);  // five, then one each time a wait (1, 2, 4 ... s) has passed
  EXPECT_FALSE(bad_retry);
  // Still throttled from the flooding address, even with the right password.
  EXPECT_EQ(LogIn(port(), "admin", kPassword).response.status, 429);
}

TEST_F(AuthTest, SessionsEndWhenIdleAndAtTheirLifetime) {
  StartHost({"--session-idle-timeout", "1", "--session-lifetime", "3"});
  const kolvtest::Login idle = Login();
  EXPECT_EQ(CallWith(port(), idle.headers()).status, 200);
  usleep(1500 * 1000);
  EXPECT_EQ(CallWith(port(), idle.headers()).status, 401);

  const kolvtest::Login busy = Login();
  const auto login = Clock::now();
  int status = 200;
  while (status == 200 && Clock::now() - login < std::chrono::seconds(6)) {
    status = CallWith(port(), busy.headers()).status;
    usleep(300 * 1000);
  }
  EXPECT_EQ(status, 401);  // used all the time, and still ended
  EXPECT_GE(Clock::now() - login, std::chrono::seconds(3));
}

TEST_F(AuthTest, TheAccountsFileIsReadAgainOnSighup) {
  StartHost();
  const kolvtest::Login before = Login();
  ASSERT_TRUE(kolvtest::WriteAuthFile(passwd(), "admin", "a new one at last"));
  kill(host_.pid(), SIGHUP);
  ASSERT_TRUE(WaitForLog(host_, "SIGHUP: accounts re-read")) << host_.log();
  EXPECT_EQ(CallWith(port(), before.headers()).status, 401);  // the password changed
  EXPECT_EQ(LogIn(port(), "admin", kPassword).response.status, 401);
  const kolvtest::Login after = LogIn(port(), "admin", "a new one at last");
  EXPECT_EQ(after.response.status, 200);
  secrets_.push_back(after.csrf);

  // A file that others may write is refused and the accounts stay.
  chmod(passwd().c_str(), 0666);
  kill(host_.pid(), SIGHUP);
  ASSERT_TRUE(
      WaitForLog(host_, "its group or others may write it (chmod go-w); the accounts in use stay"));
  EXPECT_EQ(CallWith(port(), after.headers()).body, kEchoAnswer);
  chmod(passwd().c_str(), 0600);
  std::ofstream(passwd())
      << "admin:a new one at last\n";  // for TearDown's check: no hash line to look for
}

TEST(AuthStartTest, RefusesToStartWithoutUsableAccounts) {
  kolvtest::TempDir dir;
  const std::string passwd = dir.path() + "/passwd";
  ASSERT_TRUE(kolvtest::WriteAuthFile(passwd, "admin", kPassword));
  const std::string writable = dir.path() + "/writable", garbled = dir.path() + "/garbled";
  ASSERT_TRUE(kolvtest::WriteAuthFile(writable, "admin", kPassword));
  chmod(writable.c_str(), 0664);
  std::ofstream(garbled) << "admin " << kPassword << "\n";
  chmod(garbled.c_str(), 0600);
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {.args = {},
    .error = "no accounts: give --auth-file FILE (or --no-auth on a loopback address)"},
           {.args = {"--no-auth", "--listen", "0.0.0.0"},
           .error = "--no-auth is only for a loopback --listen address, not 0.0.0.0"},
           {.args = {"--no-auth", "--auth-file", passwd},
           .error = "--auth-file and --no-auth exclude each other"},
           {.args = {"--auth-file", dir.path() + "/none"},
           .error = "/none: No such file or directory"},
           {.args = {"--auth-file", writable}, .error = "its group or others may write it"},
           {.args = {"--auth-file", garbled}, .error = "line 1: not USER:HASH"},
           {.args = {"--auth-file", passwd, "--tls-cert", passwd},
           .error = "--tls-cert and --tls-key go together"},
       }) {
    std::vector<std::string> argv = {KOLV_WEBAPID, "--port", "0"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string out, err;
    EXPECT_NE(kolvtest::Run(argv, &out, &err), 0) << c.error;
    EXPECT_EQ(out, "") << c.error;
    EXPECT_THAT(err, HasSubstr(c.error));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_THAT(err, Not(HasSubstr(kPassword)));
  }
}

// --no-auth (loopback, for tests): calls are open, and the page finds an empty token.
TEST(AuthStartTest, WithoutAccountsCallsAreOpenAndTheTokenIsEmpty) {
  HostProcess host;
  ASSERT_TRUE(host.Start({"--modules", KOLV_TEST_MODULE_DIR})) << host.log();
  EXPECT_EQ(CallWith(host.port(), "").body, kEchoAnswer);
  const std::string open = R"({"success":true,"data":{"csrf_token":"","idle_timeout_s":0}})";
  EXPECT_EQ(Exchange(host.port(), PostTo(host.port(), "/webapi/session", "{}")).body, open);
  EXPECT_EQ(LogIn(host.port(), "admin", "anything").response.body, open);
  EXPECT_EQ(Exchange(host.port(), PostTo(host.port(), "/webapi/logout", "{}")).body,
            R"({"success":true,"data":null})");
  const int status = host.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(AuthStartTest, HashPasswordPrintsAHashOfStdin) {
  std::string out, err;
  const std::string input = kPassword + "\n";
  ASSERT_EQ(kolvtest::Run({KOLV_WEBAPID, "--hash-password"}, &out, &err, &input), 0) << err;
  EXPECT_THAT(out, ::testing::MatchesRegex(R"(\$y\$[^: ]+)"
                                           "\n"));
  EXPECT_THAT(out + err, Not(HasSubstr(kPassword)));
  ASSERT_EQ(
      kolvtest::Run({KOLV_WEBAPID, "--hash-password", "--hash-cost", "3"}, &out, &err, &input), 0)
      << err;
  EXPECT_THAT(out, ::testing::StartsWith("$y$j7T$"));  // a quarter of the default's memory
  const std::string empty = "\n";
  EXPECT_EQ(kolvtest::Run({KOLV_WEBAPID, "--hash-password"}, &out, &err, &empty), 1);
  EXPECT_THAT(err, HasSubstr("the password is empty"));
}

// POST /webapi/password: the session and its token, the current password and a new
// one the policy takes; then the file holds the new hash (0600, the other lines kept),
// and every other session of the user has ended, not this one.
TEST_F(AuthTest, APasswordChangeNeedsTheCurrentOneAndEndsTheOtherSessions) {
  StartHost();
  std::ofstream(passwd(), std::ios::app) << "\n# ops\n";
  const kolvtest::Login mine = Login(), other = Login();
  const std::string next = "a much longer one 42";
  secrets_.push_back(next);
  auto change = [&](const std::string& headers, const std::string& current, const std::string& to) {
    return Exchange(port(),
                    PostTo(port(), "/webapi/password",
                           R"({"current":")" + current + R"(","new":")" + to + "\"}", headers));
  };
  struct Case {
    const char* name;
    std::string headers, current, to;
    int status, code;
  };
  for (const Case& c : std::vector<Case>{
           {"no session", "", kPassword, next, 401, 4020},
           {"no token", "Cookie: " + mine.cookie + "\r\n", kPassword, next, 403, 4021},
           {"a wrong current password", mine.headers(), "not it at all", next, 401, 4022},
           {"too short", mine.headers(), kPassword, "short one", 400, 4025},
           {"a common one", mine.headers(), kPassword, "Password2024!", 400, 4025},
       }) {
    const HttpResponse r = change(c.headers, c.current, c.to);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_THAT(r.body, HasSubstr("\"code\":" + std::to_string(c.code))) << c.name;
    EXPECT_THAT(r.body, Not(HasSubstr(c.to))) << c.name;
  }
  EXPECT_EQ(CallWith(port(), other.headers()).status, 200);  // nothing changed yet
  const HttpResponse ok = change(mine.headers(), kPassword, next);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, R"({"success":true,"data":null})");
  EXPECT_EQ(CallWith(port(), mine.headers()).body, kEchoAnswer);
  EXPECT_EQ(CallWith(port(), other.headers()).status, 401);
  EXPECT_EQ(LogIn(port(), "admin", kPassword).response.status, 401);
  const kolvtest::Login again = LogIn(port(), "admin", next);
  EXPECT_EQ(again.response.status, 200);
  secrets_.push_back(again.csrf);
  struct stat st {};
  ASSERT_EQ(stat(passwd().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_THAT(kolvtest::ReadFile(passwd()),
              ::testing::MatchesRegex("admin:\\$y\\$[^\n]+\n\n# ops\n"));
  EXPECT_THAT(host_.log(),
              HasSubstr("password of admin changed from 127.0.0.1; 1 other session ended"));
  // A SIGHUP then keeps the sessions: the hash in the file is the one in use.
  kill(host_.pid(), SIGHUP);
  ASSERT_TRUE(WaitForLog(host_, "SIGHUP: accounts re-read"));
  EXPECT_EQ(CallWith(port(), mine.headers()).body, kEchoAnswer);
}

// Logins of another account, more than the cap of all sessions, never end the admin's.
TEST_F(AuthTest, LoginsOfAnotherUserNeverEndTheAdminsSession) {
  StartHost({"--max-sessions", "6", "--max-sessions-per-user", "3"});
  const std::string guest = dir_.path() + "/guest";
  ASSERT_TRUE(kolvtest::WriteAuthFile(guest, "guest", "the guest's password"));
  std::ofstream(passwd(), std::ios::app) << "\n" << kolvtest::ReadFile(guest) << "\n";
  kill(host_.pid(), SIGHUP);
  ASSERT_TRUE(WaitForLog(host_, "SIGHUP: accounts re-read"));
  const kolvtest::Login admin = Login();
  std::vector<kolvtest::Login> guests;
  for (int i = 0; i < 10; ++i) {
    guests.push_back(LogIn(port(), "guest", "the guest's password"));
    ASSERT_EQ(guests.back().response.status, 200);
    secrets_.push_back(guests.back().csrf);
  }
  EXPECT_EQ(CallWith(port(), admin.headers()).body, kEchoAnswer);
  for (size_t i = 0; i < guests.size(); ++i)
    EXPECT_EQ(CallWith(port(), guests[i].headers()).status, i >= 7 ? 200 : 401) << i;
}

// The admin's browser keeps its device cookie: a flood of wrong passwords from the
// same address (a client behind the same NAT) does not hold its next login back.
TEST_F(AuthTest, AKnownBrowserIsNotLockedOutByItsNeighbours) {
  const std::string state = dir_.path() + "/state";
  StartHost({"--state-dir", state});
  const std::string secret = kolvtest::ReadFile(state + "/device-secret");
  ASSERT_THAT(secret, ::testing::MatchesRegex("[0-9a-f]{64}\n"));
  secrets_.push_back(secret.substr(0, 64));
  struct stat st {};
  ASSERT_EQ(stat((state + "/device-secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const std::string body = R"({"username":"admin","password":")" + kPassword + "\"}";
  const HttpResponse first = Exchange(port(), PostTo(port(), "/webapi/login", body));
  ASSERT_EQ(first.status, 200);
  // Two Set-Cookie headers; the reader keeps the last, the device cookie.
  const std::string set = first.headers.at("set-cookie");
  ASSERT_THAT(set, ::testing::MatchesRegex("kolv_device=[0-9a-f]{112}; Max-Age=15552000; "
                                           "HttpOnly; SameSite=Strict; Path=/webapi"));
  const std::string device = set.substr(0, set.find(';'));
  secrets_.push_back(device.substr(device.find('=') + 1));

  int throttled = 0;
  for (int i = 0; i < 40; ++i)
    throttled += LogIn(port(), "admin", "not the password").response.status == 429;
  EXPECT_GT(throttled, 30);
  EXPECT_EQ(LogIn(port(), "admin", kPassword).response.status, 429);
  const HttpResponse mine =
      Exchange(port(), PostTo(port(), "/webapi/login", body, "Cookie: " + device + "\r\n"));
  EXPECT_EQ(mine.status, 200) << mine.body;
  EXPECT_THAT(host_.log(), HasSubstr("login of admin from 127.0.0.1 (a known browser)"));
  EXPECT_THAT(host_.log(), HasSubstr("made a new device cookie secret in " + state));
}

// The audit trail over HTTP: logins (failed, throttled, right), a call that changes
// state with its parameters (no secret), logout; read back by the admin, counted for the
// next login, and checked by --verify-audit, which finds a changed byte.
TEST_F(AuthTest, TheAuditTrailRecordsAccessAndChangesAndIsChained) {
  const std::string file = dir_.path() + "/audit.log";
  StartHost({"--audit-file", file});
  EXPECT_EQ(LogIn(port(), "admin", "not the password").response.status, 401);
  EXPECT_EQ(LogIn(port(), "nobody", "not the password").response.status, 401);
  const kolvtest::Login a = Login();
  EXPECT_THAT(a.response.body, HasSubstr("\"failed_logins\":1"));
  const std::string call =
      R"({"api":"Test.Host","version":1,"method":"echo","params":{"value":"x","password":"p4ss"}})";
  EXPECT_EQ(Exchange(port(), PostRequest(port(), call, "application/json", a.headers())).status,
            200);
  EXPECT_EQ(Exchange(port(), PostTo(port(), "/webapi/logout", "{}", a.headers())).status, 200);
  const kolvtest::Login b = Login();
  EXPECT_THAT(b.response.body, HasSubstr("\"failed_logins\":0"));

  const std::string get =
      "GET /webapi/audit?limit=10 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) + "\r\n";
  EXPECT_EQ(Exchange(port(), get + "\r\n").status, 401);  // a session is needed
  EXPECT_EQ(
      Exchange(port(), get + "Origin: http://evil.test\r\nCookie: " + b.cookie + "\r\n\r\n").status,
      403);
  const HttpResponse r = Exchange(port(), get + "Cookie: " + b.cookie + "\r\n\r\n");
  ASSERT_EQ(r.status, 200) << r.body;
  // seq 1-6: failed login (admin), failed (an unknown name), login, the call, logout, login;
  // members in name order.
  const std::string genesis(64, '0');
  for (
      const std::string& want : {
          R"j("code":4022,"method":"login","params":{},"prev":")j" + genesis + R"j(","seq":1,)j",
          std::string(R"j("code":4022,"method":"login","params":{},"prev":")j"),
          std::string(R"j("user":""})j"),
          std::string(
              R"j("api":"Test.Host","code":0,"method":"echo","params":{"password":"(hidden)","value":"x"})j"),
          std::string(R"j("code":0,"method":"logout","params":{})j"),
          std::string(R"j("seq":6,)j"),
          std::string(R"j("next":6)j"),
      })
    EXPECT_THAT(r.body, HasSubstr(want)) << r.body;
  const std::string text = kolvtest::ReadFile(file);
  EXPECT_THAT(text, Not(HasSubstr("p4ss")));
  EXPECT_THAT(text, Not(HasSubstr("nobody")));
  EXPECT_THAT(text, Not(HasSubstr(kPassword)));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);

  std::string out, err;
  EXPECT_EQ(kolvtest::Run({KOLV_WEBAPID, "--verify-audit", file}, &out, &err), 0) << err;
  EXPECT_EQ(out, file + ": 6 records (1 to 6), the chain is whole\n");
  std::string changed = text;
  changed[changed.find("Test.Host")] = 'B';  // in record 4
  std::ofstream(file, std::ios::trunc) << changed;
  EXPECT_EQ(kolvtest::Run({KOLV_WEBAPID, "--verify-audit", file}, &out, &err), 1);
  EXPECT_EQ(err, "kolv-webapid: " + file +
                     ": line 5, record 5: its prev is not the SHA-256 of the record before it "
                     "(that one or this one was changed)\n");
}

TEST(AuthStartTest, HashPasswordRefusesShortAndCommonPasswords) {
  struct Case {
    std::string input, error;
  };
  for (const Case& c : std::vector<Case>{
           {"short one\n", "the password is shorter than 12 characters"},
           {"password1234\n", "the password is a common password with digits or signs added"},
           {"", "no password given on stdin"},
       }) {
    for (const char* option : {"--hash-password", "--check-password"}) {
      std::string out, err;
      EXPECT_EQ(kolvtest::Run({KOLV_WEBAPID, option}, &out, &err, &c.input), 1) << option;
      EXPECT_EQ(out, "");
      EXPECT_EQ(err, "kolv-webapid: " + c.error + "\n") << option;
    }
  }
  std::string out, err;
  const std::string good = kPassword + "\n";
  EXPECT_EQ(kolvtest::Run({KOLV_WEBAPID, "--check-password"}, &out, &err, &good), 0) << err;
  EXPECT_EQ(out + err, "");
}

// On a terminal --hash-password asks twice, without echo, and the two must agree.
TEST(AuthStartTest, HashPasswordOnATerminalAsksTwice) {
  for (const bool same : {true, false}) {
    int master_fd = -1;
    const pid_t pid = forkpty(&master_fd, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      execl(KOLV_WEBAPID, KOLV_WEBAPID, "--hash-password", static_cast<char*>(nullptr));
      _exit(127);
    }
    kolv::UniqueFd master(master_fd);
    std::string screen;
    auto wait_for = [&](const std::string& text) {
      const auto deadline = Clock::now() + std::chrono::seconds(20);
      while (screen.find(text) == std::string::npos && Clock::now() < deadline) {
        pollfd p{master.get(), POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[512];
        const ssize_t n = read(master.get(), buf, sizeof buf);
        if (n <= 0) break;
        screen.append(buf, n);
      }
      return screen.find(text) != std::string::npos;
    };
    ASSERT_TRUE(wait_for("New password: ")) << screen;
    ASSERT_EQ(write(master.get(), (kPassword + "\n").data(), kPassword.size() + 1),
              static_cast<ssize_t>(kPassword.size() + 1));
    ASSERT_TRUE(wait_for("Again: ")) << screen;
    const std::string second = same ? kPassword : kPassword + "x";
    ASSERT_EQ(write(master.get(), (second + "\n").data(), second.size() + 1),
              static_cast<ssize_t>(second.size() + 1));
    EXPECT_TRUE(wait_for(same ? "$y$" : "the two passwords differ")) << screen;
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    master.reset();
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), same ? 0 : 1);
    EXPECT_THAT(screen, Not(HasSubstr(kPassword)));  // no echo
  }
}

// kolv-webapi --user: the password from a file, the environment or stdin; it logs in,
// calls and logs out.
TEST_F(AuthTest, TheClientLogsInCallsAndLogsOut) {
  StartHost();
  const std::string pwfile = dir_.path() + "/pw";
  std::ofstream(pwfile) << kPassword << "\n";
  const std::vector<std::string> call = {"call", "Test.Host", "1", "echo", R"({"value":"x"})"};
  auto client = [&](std::vector<std::string> opts, const std::string* input,
                    std::vector<std::string> env, std::string* out, std::string* err) {
    std::vector<std::string> argv = {KOLV_WEBAPI, "--url", host_.url(), "--json"};
    argv.insert(argv.end(), opts.begin(), opts.end());
    argv.insert(argv.end(), call.begin(), call.end());
    return kolvtest::Run(argv, out, err, input, env);
  };
  const std::string line = kPassword + "\n";
  std::string out, err;
  EXPECT_EQ(client({"--user", "admin", "--password-file", pwfile}, nullptr, {}, &out, &err), 0)
      << err;
  EXPECT_THAT(out, HasSubstr("\"value\" : \"x\""));
  EXPECT_EQ(client({"--user", "admin"}, &line, {}, &out, &err), 0) << err;
  EXPECT_EQ(client({"--user", "admin"}, nullptr, {"KOLV_WEBAPI_PASSWORD=" + kPassword}, &out, &err),
            0)
      << err;
  const std::string wrong = "nope\n";
  EXPECT_EQ(client({"--user", "admin"}, &wrong, {}, &out, &err), 1);
  EXPECT_THAT(out, HasSubstr("\"code\" : 4022"));
  EXPECT_EQ(client({}, nullptr, {}, &out, &err), 1);
  EXPECT_THAT(out, HasSubstr("\"code\" : 4020"));
  // Each login was followed by its logout.
  const std::string log = host_.log();
  auto count = [&](const std::string& what) {
    int n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("login of admin from"), 3);
  EXPECT_EQ(count("logout of admin"), 3);
}

// HTTPS with a certificate made for 127.0.0.1: the cookie is Secure, and the client
// trusts the certificate given to it.
TEST_F(AuthTest, ServesHttpsWithASecureCookie) {
  const std::string key = dir_.path() + "/key.pem", cert = dir_.path() + "/cert.pem";
  std::string out, err;
  ASSERT_EQ(
      kolvtest::Run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                     "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=127.0.0.1", "-addext",
                     "subjectAltName=IP:127.0.0.1", "-days", "2", "-keyout", key, "-out", cert},
                    &out, &err),
      0)
      << err;
  StartHost({"--tls-cert", cert, "--tls-key", key});
  EXPECT_THAT(host_.url(), ::testing::StartsWith("https://127.0.0.1:"));
  const std::string pwfile = dir_.path() + "/pw";
  std::ofstream(pwfile) << kPassword << "\n";
  const std::vector<std::string> argv = {KOLV_WEBAPI,       "--url", host_.url(), "--user", "admin",
                                         "--password-file", pwfile,  "--cacert",  cert,     "call",
                                         "Test.Host",       "1",     "echo"};
  EXPECT_EQ(kolvtest::Run(argv, &out, &err), 0) << err << host_.log();
  std::vector<std::string> untrusted = argv;
  untrusted.erase(untrusted.begin() + 7, untrusted.begin() + 9);
  EXPECT_EQ(kolvtest::Run(untrusted, &out, &err), 3);
  // Plain HTTP on the TLS port gets no API answer.
  EXPECT_NE(LogIn(port(), "admin", kPassword).response.status, 200);
  // The cookie's attributes, from a raw request over TLS.
  std::string trace;
  const std::string request =
      PostTo(port(), "/webapi/login", R"({"username":"admin","password":")" + kPassword + "\"}",
             "Connection: close\r\n");
  ASSERT_EQ(kolvtest::Run(
                {"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port()),
                 "-CAfile", cert, "-verify_return_error", "-quiet", "-ign_eof"},
                &trace, &err, &request),
            0)
      << err;
  EXPECT_THAT(
      trace,
      ::testing::ContainsRegex(
          "Set-Cookie: kolv_session=[0-9a-f]{64}; HttpOnly; SameSite=Strict; Path=/; Secure"));
  const auto at = trace.find("kolv_session=");
  if (at != std::string::npos) secrets_.push_back(trace.substr(at + 13, 64));
}

}  // namespace
