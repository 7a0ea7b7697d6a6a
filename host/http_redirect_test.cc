// SPDX-License-Identifier: Apache-2.0
// --redirect-http: the host as a child over loopback; its plain HTTP port sends every
// request to the same target over HTTPS and closes, whatever the request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "test_support.h"
#include "unique_fd.h"

namespace {

using kolvtest::HostProcess;
using ::testing::HasSubstr;

class RedirectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(
        host_.Start({"--modules", KOLV_TEST_MODULE_DIR, "--state-dir", dir_.path() + "/state",
                     "--tls-self-signed", "--redirect-http", "0", "--allow-host", "router.lan"}))
        << host_.log();
    std::smatch m;
    const std::string log = host_.log();
    ASSERT_TRUE(std::regex_search(
        log, m, std::regex("plain HTTP on port (\\d+) answers only a redirect to (https://\\S+)")))
        << log;
    port_ = static_cast<unsigned>(std::stoul(m[1]));
    EXPECT_EQ(m[2], host_.url());
    tls_ = ":" + std::to_string(host_.port());
  }
  void TearDown() override { EXPECT_EQ(host_.Stop(), 0) << host_.log(); }
  kolvtest::TempDir dir_;
  HostProcess host_;
  unsigned port_ = 0;
  std::string tls_;
};

// The Host names this server (the bound address, a loopback name, an --allow-host
// name): kept; any other Host, or none, gives the listen address. The target is kept
// as it came, bytes that may not stand in a header encoded.
TEST_F(RedirectTest, EveryRequestGets308ToTheSameTargetOverHttpsAndTheConnectionCloses) {
  const std::string own = "127.0.0.1:" + std::to_string(port_);
  struct Case {
    const char* name;
    std::string request;
    std::string location;
  };
  const std::vector<Case> cases = {
      {"a page", "GET /index.html HTTP/1.1\r\nHost: " + own + "\r\n\r\n",
       "https://127.0.0.1" + tls_ + "/index.html"},
      {"a query and an encoded byte",
       "GET /a/b%20c?x=1&y=%22 HTTP/1.1\r\nHost: " + own + "\r\n\r\n",
       "https://127.0.0.1" + tls_ + "/a/b%20c?x=1&y=%22"},
      {"localhost", "GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) + "\r\n\r\n",
       "https://localhost" + tls_ + "/"},
      {"an allowed name",
       "GET /x HTTP/1.1\r\nHost: router.lan:" + std::to_string(port_) + "\r\n\r\n",
       "https://router.lan" + tls_ + "/x"},
      {"another site's name", "GET /x HTTP/1.1\r\nHost: evil.example\r\n\r\n",
       "https://127.0.0.1" + tls_ + "/x"},
      {"an allowed name on another port", "GET /x HTTP/1.1\r\nHost: router.lan:1\r\n\r\n",
       "https://127.0.0.1" + tls_ + "/x"},
      {"a Host that would split the header", "GET /x HTTP/1.1\r\nHost: a\"b/c\r\n\r\n",
       "https://127.0.0.1" + tls_ + "/x"},
      {"no Host (HTTP/1.0)", "GET /y HTTP/1.0\r\n\r\n", "https://127.0.0.1" + tls_ + "/y"},
      {"bytes above ASCII", "GET /\xc3\xa9 HTTP/1.1\r\nHost: " + own + "\r\n\r\n",
       "https://127.0.0.1" + tls_ + "/%C3%A9"},
      {"a proxy's absolute form", "GET http://evil.example/x HTTP/1.1\r\nHost: " + own + "\r\n\r\n",
       "https://127.0.0.1" + tls_ + "/"},
      {"a call with a body", kolvtest::PostRequest(port_, kolvtest::TestHostCall("echo")),
       "https://127.0.0.1" + tls_ + "/webapi/entry"},
      {"a login", kolvtest::PostTo(port_, "/webapi/login", R"({"username":"a","password":"b"})"),
       "https://127.0.0.1" + tls_ + "/webapi/login"},
  };
  for (const Case& c : cases) {
    const kolv::UniqueFd fd = kolvtest::ConnectFd(port_);
    ASSERT_TRUE(fd.valid());
    // A second request behind the first is not answered: the connection ends.
    ASSERT_TRUE(kolvtest::SendAll(fd.get(),
                                  c.request + "GET /second HTTP/1.1\r\nHost: " + own + "\r\n\r\n"));
    const kolvtest::HttpResponse r = kolvtest::ReadResponse(fd.get());
    EXPECT_EQ(r.status, 308) << c.name;
    EXPECT_EQ(r.headers.count("location") ? r.headers.at("location") : "", c.location) << c.name;
    EXPECT_EQ(r.headers.count("connection") ? r.headers.at("connection") : "", "close") << c.name;
    EXPECT_EQ(r.body, "") << c.name;
    for (const auto& [name, value] : r.headers)
      EXPECT_THAT((std::vector<std::string>{"location", "connection", "content-length", "date"}),
                  ::testing::Contains(name))
          << c.name << ": " << name << ": " << value;
    EXPECT_TRUE(kolvtest::WaitClosed(fd.get(), 10000)) << c.name;
  }
}

TEST(RedirectOptionsTest, RedirectNeedsTlsAndAFreePort) {
  kolvtest::TempDir dir;
  std::string out, err;
  EXPECT_EQ(
      kolvtest::Run({KOLV_WEBAPID, "--port", "0", "--no-auth", "--redirect-http", "0"}, &out, &err),
      2);
  EXPECT_THAT(err, HasSubstr("--redirect-http needs TLS"));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

  // The port is taken: the host does not start half-way.
  HostProcess plain;
  ASSERT_TRUE(plain.Start({"--modules", KOLV_TEST_MODULE_DIR})) << plain.log();
  err.clear();
  EXPECT_EQ(
      kolvtest::Run({KOLV_WEBAPID, "--port", "0", "--no-auth", "--state-dir", dir.path() + "/state",
                     "--tls-self-signed", "--redirect-http", std::to_string(plain.port())},
                    &out, &err),
      1);
  EXPECT_THAT(err, HasSubstr("--redirect-http: cannot listen on 127.0.0.1 port " +
                             std::to_string(plain.port())));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("listening")));
  EXPECT_EQ(plain.Stop(), 0);
}

}  // namespace
