// SPDX-License-Identifier: Apache-2.0
// The host over real HTTP on loopback: kolv-webapid as a child process with the test
// modules (testdata/), answering well-formed, wrong and hostile requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "test_support.h"
#include "unique_fd.h"

namespace {

using kolv::UniqueFd;
using kolvtest::ConnectFd;
using kolvtest::Exchange;
using kolvtest::HostProcess;
using kolvtest::HttpResponse;
using kolvtest::Post;
using kolvtest::PostRequest;
using kolvtest::ReadFile;
using kolvtest::ReadResponse;
using kolvtest::SendAll;
using kolvtest::TestHostCall;
using kolvtest::WaitFor;
using ::testing::HasSubstr;

using Clock = std::chrono::steady_clock;

Json::Value ParseJson(const std::string& text) {
  Json::Value v;
  std::istringstream in(text);
  std::string errors;
  Json::CharReaderBuilder b;
  if (!Json::parseFromStream(b, in, &v, &errors)) ADD_FAILURE() << "not JSON: " << text;
  return v;
}

long long NowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Polls until `path` has content, bounded; the content.
std::string WaitForFile(const std::string& path, int timeout_ms) {
  WaitFor([&] { return !ReadFile(path).empty(); }, timeout_ms);
  return ReadFile(path);
}

// `n` bytes of numbered lines, so that a misplaced piece shows.
std::string LargeText(size_t n) {
  std::string text;
  for (int i = 0; text.size() < n; ++i) text += "line " + std::to_string(i) + "\n";
  text.resize(n);
  return text;
}

class HostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    www_ = new kolvtest::TempDir;
    const std::string w = www_->path();
    mkdir((w + "/www").c_str(), 0755);
    mkdir((w + "/www/sub").c_str(), 0755);
    std::ofstream(w + "/www/index.html") << "<!doctype html><title>admin</title>";
    std::ofstream(w + "/www/app.js") << "export {};";
    std::ofstream(w + "/www/style.css") << "body{}";
    std::ofstream(w + "/www/sub/index.html") << "sub";
    // Files on either side of the size answered from memory (64 KiB), and an empty one.
    std::ofstream(w + "/www/at-limit.txt") << LargeText(64 * 1024);
    std::ofstream(w + "/www/large.txt") << LargeText(64 * 1024 + 1);
    std::ofstream(w + "/www/empty.txt");
    std::ofstream(w + "/secret.txt") << "outside";
    if (symlink("/etc", (w + "/www/etc").c_str()) != 0 ||
        symlink((w + "/secret.txt").c_str(), (w + "/www/secret.txt").c_str()) != 0 ||
        symlink("app.js", (w + "/www/inside.js").c_str()) != 0)
      ADD_FAILURE() << "symlinks";
    host_ = new HostProcess;
    ASSERT_TRUE(
        host_->Start({"--modules", KOLV_TEST_MODULE_DIR, "--www", w + "/www", "--allow-host",
                      "appliance.test:8080", "--max-connections-per-ip", "48", "--max-body",
                      "262144", "--max-queue-per-ip", "64", "--max-queue", "64"}))
        << host_->log();
  }
  static void TearDownTestSuite() {
    const int status = host_->Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n"
                                                               << host_->log();
    delete host_;
    delete www_;
  }
  void TearDown() override {
    // Whatever a test did, the host goes on serving the next client.
    HttpResponse r = Post(port(), TestHostCall("echo", R"({"value":"next"})"));
    EXPECT_EQ(r.status, 200) << host_->log();
    EXPECT_EQ(r.body, R"({"success":true,"data":{"has_value":true,"value":"next"}})");
  }
  static unsigned port() { return host_->port(); }
  static std::string hostport() { return "127.0.0.1:" + std::to_string(port()); }

  static HostProcess* host_;
  static kolvtest::TempDir* www_;
};
HostProcess* HostTest::host_ = nullptr;
kolvtest::TempDir* HostTest::www_ = nullptr;

TEST_F(HostTest, RefusesMalformedModulesAndServesTheRest) {
  const std::string log = host_->log();
  for (const char* line : {
           "libwebapi-TestBadNoEnd.so refused: table has no all-zero end row within 1024 rows",
           "libwebapi-TestBadNullName.so refused: table row 2: method name missing",
           "libwebapi-TestBadNullFunc.so refused: table row 1: entry function missing",
           "libwebapi-TestBadDuplicate.so refused: Test.Host v1 echo is already served by",
           "libwebapi-TestBadNullTable.so refused: GetAPITable returned no table",
           "libwebapi-TestBadNoSymbol.so refused: no GetAPITable symbol",
       })
    EXPECT_THAT(log, HasSubstr(line));
  // Nothing of a refused module is served, not even its rows that were fine.
  EXPECT_EQ(Post(port(), R"({"api":"Test.Other","version":1,"method":"m"})").status, 404);
  EXPECT_EQ(Post(port(), R"({"api":"Test.NullName","version":1,"method":"ok"})").status, 404);
}

struct ApiCase {
  const char* name;
  std::string body;
  int status;
  std::string answer;  // exact body, or a prefix when it ends in "*"
};

class HostApiTest : public HostTest, public ::testing::WithParamInterface<ApiCase> {};

TEST_P(HostApiTest, Answers) {
  const ApiCase& c = GetParam();
  HttpResponse r = Post(port(), c.body);
  EXPECT_EQ(r.status, c.status) << r.body;
  EXPECT_EQ(r.headers["content-type"], "application/json");
  if (!c.answer.empty() && c.answer.back() == '*')
    EXPECT_THAT(r.body, ::testing::StartsWith(c.answer.substr(0, c.answer.size() - 1)));
  else
    EXPECT_EQ(r.body, c.answer);
}

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

INSTANTIATE_TEST_SUITE_P(
    Envelope, HostApiTest,
    ::testing::Values(
        ApiCase{.name = "Success",
                .body = TestHostCall("echo", R"({"value":[1,"a",null]})"),
                .status = 200,
                .answer = R"({"success":true,"data":{"has_value":true,"value":[1,"a",null]}})"},
        ApiCase{.name = "AnswerIsAsciiJson",
                .body = TestHostCall("echo", "{\"value\":\"\xc3\xa9 \xff \\u0000\"}"),
                .status = 200,
                .answer =
                    R"({"success":true,"data":{"has_value":true,"value":"\u00e9 \ufffd \u0000"}})"},
        ApiCase{.name = "ParamsAbsent",
                .body = R"({"api":"Test.Host","version":1,"method":"echo"})",
                .status = 200,
                .answer = R"({"success":true,"data":{"has_value":false,"value":null}})"},
        ApiCase{.name = "OtherVersion",
                .body = TestHostCall("echo", R"({"value":2})", 2),
                .status = 200,
                .answer = R"({"success":true,"data":{"has_value":true,"value":2}})"},
        ApiCase{.name = "ModuleErrorFirstWins",
                .body = TestHostCall("fail", R"({"code":4302,"detail":"ifname"})"),
                .status = 200,
                .answer = R"({"success":false,"error":{"code":4302,"detail":"ifname"}})"},
        ApiCase{.name = "ModuleErrorNullDetail",
                .body = TestHostCall("fail", R"({"code":4300})"),
                .status = 200,
                .answer = R"({"success":false,"error":{"code":4300,"detail":null}})"},
        ApiCase{
            .name = "NoOutcome",
            .body = TestHostCall("nothing"),
            .status = 500,
            .answer =
                R"({"success":false,"error":{"code":4010,"detail":"the module reported no outcome"}})"},
        ApiCase{
            .name = "ModuleThrows",
            .body = TestHostCall("throw"),
            .status = 500,
            .answer =
                R"({"success":false,"error":{"code":4010,"detail":"the module failed: test failure"}})"},
        ApiCase{
            .name = "Syntax",
            .body = R"({"api":)",
            .status = 400,
            .answer = R"({"success":false,"error":{"code":4000,"detail":"body is not valid JSON*)"},
        ApiCase{.name = "EmptyBody",
                .body = "",
                .status = 400,
                .answer = R"({"success":false,"error":{"code":4000,*)"},
        ApiCase{.name = "TrailingData",
                .body = TestHostCall("echo") + " {}",
                .status = 400,
                .answer = R"({"success":false,"error":{"code":4000,*)"},
        ApiCase{.name = "Comment",
                .body = "/* c */" + TestHostCall("echo"),
                .status = 400,
                .answer = R"({"success":false,"error":{"code":4000,*)"},
        ApiCase{
            .name = "DuplicateKeys",
            .body = R"({"api":"Test.Host","api":"Test.Host","version":1,"method":"echo"})",
            .status = 400,
            .answer =
                R"({"success":false,"error":{"code":4000,"detail":"body is not valid JSON: Line 1, Column 20: Duplicate key: 'api'"}})"},
        ApiCase{.name = "DuplicateParamKeys",
                .body = TestHostCall("echo", R"({"value":1,"value":2})"),
                .status = 400,
                .answer = R"({"success":false,"error":{"code":4000,*)"},
        ApiCase{.name = "Nested100000",
                .body = Nested(100000),
                .status = 400,
                .answer = R"({"success":false,"error":{"code":4000,*)"},
        ApiCase{.name = "NestedParams",
                .body = TestHostCall("echo", R"({"value":)" + Nested(1000) + "}"),
                .status = 400,
                .answer = R"({"success":false,"error":{"code":4000,*)"},
        ApiCase{
            .name = "NotObject",
            .body = "[1]",
            .status = 400,
            .answer =
                R"({"success":false,"error":{"code":4001,"detail":"request must be a JSON object"}})"},
        ApiCase{.name = "Scalar",
                .body = "42",
                .status = 400,
                .answer = R"({"success":false,"error":{"code":4001,*)"},
        ApiCase{
            .name = "ApiMissing",
            .body = R"({"version":1,"method":"echo"})",
            .status = 400,
            .answer =
                R"({"success":false,"error":{"code":4001,"detail":"\"api\" must be a string"}})"},
        ApiCase{
            .name = "VersionString",
            .body = R"({"api":"Test.Host","version":"1","method":"echo"})",
            .status = 400,
            .answer =
                R"({"success":false,"error":{"code":4001,"detail":"\"version\" must be an integer"}})"},
        ApiCase{.name = "VersionReal",
                .body = R"({"api":"Test.Host","version":1.0,"method":"echo"})",
                .status = 400,
                .answer = R"({"success":false,"error":{"code":4001,*)"},
        ApiCase{.name = "VersionHuge",
                .body = R"({"api":"Test.Host","version":4294967297,"method":"echo"})",
                .status = 400,
                .answer = R"({"success":false,"error":{"code":4001,*)"},
        ApiCase{
            .name = "MethodNumber",
            .body = R"({"api":"Test.Host","version":1,"method":7})",
            .status = 400,
            .answer =
                R"({"success":false,"error":{"code":4001,"detail":"\"method\" must be a string"}})"},
        ApiCase{
            .name = "ParamsArray",
            .body = TestHostCall("echo", "[]"),
            .status = 400,
            .answer =
                R"({"success":false,"error":{"code":4002,"detail":"\"params\" must be an object"}})"},
        ApiCase{.name = "ParamsNull",
                .body = TestHostCall("echo", "null"),
                .status = 400,
                .answer = R"({"success":false,"error":{"code":4002,*)"},
        ApiCase{
            .name = "UnknownApi",
            .body = R"({"api":"No.Such","version":1,"method":"echo"})",
            .status = 404,
            .answer = R"({"success":false,"error":{"code":4003,"detail":"unknown api: No.Such"}})"},
        ApiCase{
            .name = "UnknownVersion",
            .body = TestHostCall("echo", "{}", 3),
            .status = 404,
            .answer =
                R"({"success":false,"error":{"code":4004,"detail":"unknown version of api: Test.Host v3"}})"},
        ApiCase{
            .name = "UnknownMethod",
            .body = TestHostCall("nope"),
            .status = 404,
            .answer =
                R"({"success":false,"error":{"code":4005,"detail":"unknown method of api: Test.Host v1 nope"}})"}),
    [](const ::testing::TestParamInfo<ApiCase>& i) { return std::string(i.param.name); });

struct RequestCase {
  const char* name;
  std::string request;   // "{PORT}" is replaced by the host's port
  int status;            // 0: the connection is closed without an answer
  std::string answer{};  // a part of the body
};

class HostRequestTest : public HostTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(HostRequestTest, Answers) {
  std::string req = GetParam().request;
  std::string answer = GetParam().answer;
  for (std::string* s : {&req, &answer})
    for (size_t at; (at = s->find("{PORT}")) != std::string::npos;)
      s->replace(at, 6, std::to_string(port()));
  HttpResponse r = Exchange(port(), req);
  EXPECT_EQ(r.status, GetParam().status) << r.body;
  EXPECT_THAT(r.body, HasSubstr(answer));
  if (GetParam().status == 0) {
    EXPECT_TRUE(r.closed);
  }
}

const std::string kBody = TestHostCall("echo");
const std::string kLen = "Content-Length: " + std::to_string(kBody.size()) + "\r\n\r\n";
const std::string kPost = "POST /webapi/entry HTTP/1.1\r\n";

INSTANTIATE_TEST_SUITE_P(
    Http, HostRequestTest,
    ::testing::Values(
        RequestCase{
            .name = "ContentTypeCharset",
            .request =
                kPost +
                "Host: 127.0.0.1:{PORT}\r\nContent-Type: application/json; charset=utf-8\r\n" +
                kLen + kBody,
            .status = 200,
            .answer = R"("success":true)"},
        RequestCase{.name = "Localhost",
                    .request = kPost +
                               "Host: localhost:{PORT}\r\nContent-Type: application/json\r\n" +
                               kLen + kBody,
                    .status = 200,
                    .answer = R"("success":true)"},
        RequestCase{.name = "AllowedExtraHostAndOrigin",
                    .request = kPost +
                               "Host: appliance.test:8080\r\nOrigin: "
                               "http://appliance.test:8080\r\nContent-Type: application/json\r\n" +
                               kLen + kBody,
                    .status = 200,
                    .answer = R"("success":true)"},
        RequestCase{.name = "OwnOrigin",
                    .request = kPost +
                               "Host: 127.0.0.1:{PORT}\r\nOrigin: "
                               "http://127.0.0.1:{PORT}\r\nContent-Type: application/json\r\n" +
                               kLen + kBody,
                    .status = 200,
                    .answer = R"("success":true)"},
        RequestCase{.name = "WrongContentType",
                    .request = kPost + "Host: 127.0.0.1:{PORT}\r\nContent-Type: text/plain\r\n" +
                               kLen + kBody,
                    .status = 415,
                    .answer = R"({"code":4006,"detail":"Content-Type must be application/json"})"},
        RequestCase{
            .name = "FormContentType",
            .request =
                kPost +
                "Host: 127.0.0.1:{PORT}\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
                kLen + kBody,
            .status = 415,
            .answer = R"("code":4006)"},
        RequestCase{.name = "NoContentType",
                    .request = kPost + "Host: 127.0.0.1:{PORT}\r\n" + kLen + kBody,
                    .status = 415,
                    .answer = R"("code":4006)"},
        RequestCase{.name = "GetEntry",
                    .request = "GET /webapi/entry HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n\r\n",
                    .status = 405,
                    .answer = R"({"code":4009,"detail":"method GET not allowed; use POST"})"},
        RequestCase{.name = "PutEntry",
                    .request = "PUT /webapi/entry HTTP/1.1\r\nHost: "
                               "127.0.0.1:{PORT}\r\nContent-Type: application/json\r\n" +
                               kLen + kBody,
                    .status = 405,
                    .answer = R"("code":4009)"},
        RequestCase{.name = "TooLargeDeclared",
                    .request = kPost + "Host: 127.0.0.1:{PORT}\r\nContent-Type: "
                                       "application/json\r\nContent-Length: 262145\r\n\r\n",
                    .status = 413,
                    .answer = R"({"code":4007,"detail":"body larger than 262144 bytes"})"},
        RequestCase{.name = "ReboundHost",
                    .request = kPost +
                               "Host: evil.example:{PORT}\r\nContent-Type: application/json\r\n" +
                               kLen + kBody,
                    .status = 403,
                    .answer = R"({"code":4008,"detail":"Host not allowed: evil.example:{PORT}"})"},
        RequestCase{.name = "HostOtherPort",
                    .request = kPost + "Host: 127.0.0.1:1\r\nContent-Type: application/json\r\n" +
                               kLen + kBody,
                    .status = 403,
                    .answer = R"("code":4008)"},
        RequestCase{.name = "NoHostHttp10",
                    .request = "POST /webapi/entry HTTP/1.0\r\nContent-Type: application/json\r\n" +
                               kLen + kBody,
                    .status = 403,
                    .answer = R"x({"code":4008,"detail":"Host not allowed: (none)"})x"},
        RequestCase{
            .name = "CrossSiteOrigin",
            .request = kPost +
                       "Host: 127.0.0.1:{PORT}\r\nOrigin: http://evil.example\r\nContent-Type: "
                       "application/json\r\n" +
                       kLen + kBody,
            .status = 403,
            .answer = R"({"code":4008,"detail":"Origin not allowed: http://evil.example"})"},
        RequestCase{
            .name = "NullOrigin",
            .request =
                kPost +
                "Host: 127.0.0.1:{PORT}\r\nOrigin: null\r\nContent-Type: application/json\r\n" +
                kLen + kBody,
            .status = 403,
            .answer = R"("code":4008)"},
        RequestCase{.name = "HttpsOrigin",
                    .request = kPost +
                               "Host: 127.0.0.1:{PORT}\r\nOrigin: "
                               "https://127.0.0.1:{PORT}\r\nContent-Type: application/json\r\n" +
                               kLen + kBody,
                    .status = 403,
                    .answer = R"("code":4008)"},
        RequestCase{.name = "StaticWrongHost",
                    .request = "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n",
                    .status = 403,
                    .answer = R"("code":4008)"},
        RequestCase{.name = "GarbageRequestLine", .request = "GARBAGE\r\n\r\n", .status = 0},
        RequestCase{
            .name = "BinaryGarbage",
            .request = std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15),
            .status = 0},
        RequestCase{
            .name = "BadHeaderLine",
            .request =
                "POST /webapi/entry HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nNo colon here\r\n\r\n",
            .status = 400},
        RequestCase{.name = "BadContentLength",
                    .request = kPost + "Host: 127.0.0.1:{PORT}\r\nContent-Type: "
                                       "application/json\r\nContent-Length: 12x\r\n\r\n",
                    .status = 400},
        RequestCase{.name = "HugeHeader",
                    .request = kPost + "Host: 127.0.0.1:{PORT}\r\nX-Big: " +
                               std::string(100000, 'a') + "\r\n\r\n",
                    .status = 431}),
    [](const ::testing::TestParamInfo<RequestCase>& i) { return std::string(i.param.name); });

// A body of 100 MB, sent as a stream: refused by its declared length at once, or cut
// off by counting when it comes chunked; the host stops reading either way.
TEST_F(HostTest, HundredMegabyteBodyIsRefused) {
  constexpr size_t kTotal = 100u << 20;
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "content-length");
    UniqueFd fd = ConnectFd(port());
    ASSERT_TRUE(fd.valid());
    std::string head = kPost + "Host: " + hostport() + "\r\nContent-Type: application/json\r\n";
    head += chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                    : "Content-Length: " + std::to_string(kTotal) + "\r\n\r\n";
    ASSERT_TRUE(SendAll(fd.get(), head));
    const std::string block(64 * 1024, ' ');
    const std::string chunk = "10000\r\n" + block + "\r\n";
    size_t sent = 0;
    HttpResponse r;
    while (sent < kTotal) {
      pollfd p{fd.get(), POLLIN | POLLOUT, 0};
      ASSERT_GT(poll(&p, 1, 10000), 0) << "host neither reads nor answers";
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) break;
      const std::string& data = chunked ? chunk : block;
      const ssize_t n = send(fd.get(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN) break;
      if (n > 0) sent += static_cast<size_t>(n);
    }
    r = ReadResponse(fd.get(), 10000);
    fd.reset();
    EXPECT_LT(sent, kTotal / 4) << "the host read on";
    if (chunked) {
      EXPECT_TRUE(r.status == 413 || r.status == 0) << r.status;
    } else {
      EXPECT_EQ(r.status, 413);
    }
    if (r.status == 413) {
      EXPECT_THAT(r.body, HasSubstr(R"("code":4007)"));
    }
  }
}

// A body over the limit that the client sends whole, before it reads: answered 413,
// not reset. Up to a bound the host reads the rest and drops it before it answers, as
// a connection closed on unread bytes resets, and a client still sending then loses
// the answer. The client's small send buffer makes it still send when the limit is hit.
TEST_F(HostTest, ABodyOverTheLimitSentWholeGets413) {
  const size_t limit = 262144;  // the host's --max-body
  struct Case {
    const char* name;
    size_t size;
    bool chunked;
  };
  for (const Case& c : std::vector<Case>{
           {"one byte over", limit + 1, false},
           {"a megabyte", 1u << 20, false},
           {"a megabyte, chunked", 1u << 20, true},
       }) {
    UniqueFd fd = ConnectFd(port());
    ASSERT_TRUE(fd.valid());
    const int small = 16 * 1024;
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string req = kPost + "Host: " + hostport() + "\r\nContent-Type: application/json\r\n";
    const std::string body(c.size, ' ');
    if (c.chunked) {
      req += "Transfer-Encoding: chunked\r\n\r\n";
      for (size_t at = 0; at < body.size(); at += 65536) {
        const size_t n = std::min<size_t>(65536, body.size() - at);
        char size[16];
        snprintf(size, sizeof size, "%zx\r\n", n);
        req += size + body.substr(at, n) + "\r\n";
      }
      req += "0\r\n\r\n";
    } else {
      req += "Content-Length: " + std::to_string(c.size) + "\r\n\r\n" + body;
    }
    EXPECT_TRUE(SendAll(fd.get(), req)) << c.name << ": " << std::strerror(errno);
    const HttpResponse r = ReadResponse(fd.get(), 10000);
    fd.reset();
    EXPECT_EQ(r.status, 413) << c.name;
    EXPECT_THAT(r.body, HasSubstr(R"("code":4007)")) << c.name;
  }
}

struct StaticCase {
  const char* name;
  std::string path;
  int status;
  std::string content_type{};  // checked when given
  std::string body{};          // checked when given; the Location of a 301
};

class HostStaticTest : public HostTest, public ::testing::WithParamInterface<StaticCase> {};

TEST_P(HostStaticTest, Serves) {
  const StaticCase& c = GetParam();
  HttpResponse r =
      Exchange(port(), "GET " + c.path + " HTTP/1.1\r\nHost: " + hostport() + "\r\n\r\n");
  EXPECT_EQ(r.status, c.status);
  if (!c.content_type.empty()) {
    EXPECT_EQ(r.headers["content-type"], c.content_type);
  }
  if (c.status == 301) {
    EXPECT_EQ(r.headers["location"], c.body);
  } else if (!c.body.empty()) {
    EXPECT_EQ(r.body, c.body);
  }
  EXPECT_THAT(r.body, ::testing::Not(HasSubstr("outside")));
  EXPECT_THAT(r.body, ::testing::Not(HasSubstr("root:")));
}

INSTANTIATE_TEST_SUITE_P(
    Files, HostStaticTest,
    ::testing::Values(
        StaticCase{.name = "Index",
                   .path = "/",
                   .status = 200,
                   .content_type = "text/html; charset=utf-8",
                   .body = "<!doctype html><title>admin</title>"},
        StaticCase{.name = "Script",
                   .path = "/app.js",
                   .status = 200,
                   .content_type = "text/javascript; charset=utf-8",
                   .body = "export {};"},
        StaticCase{.name = "StyleSheet",
                   .path = "/style.css",
                   .status = 200,
                   .content_type = "text/css; charset=utf-8",
                   .body = "body{}"},
        StaticCase{.name = "SymlinkInside",
                   .path = "/inside.js",
                   .status = 200,
                   .content_type = "text/javascript; charset=utf-8",
                   .body = "export {};"},
        StaticCase{.name = "FolderRedirect", .path = "/sub", .status = 301, .body = "/sub/"},
        StaticCase{.name = "FolderIndex",
                   .path = "/sub/",
                   .status = 200,
                   .content_type = "text/html; charset=utf-8",
                   .body = "sub"},
        StaticCase{
            .name = "DotSegments", .path = "/./sub/./index.html", .status = 200, .body = "sub"},
        StaticCase{.name = "AtMemoryLimit",
                   .path = "/at-limit.txt",
                   .status = 200,
                   .content_type = "text/plain; charset=utf-8",
                   .body = LargeText(64 * 1024)},
        StaticCase{.name = "OverMemoryLimit",
                   .path = "/large.txt",
                   .status = 200,
                   .content_type = "text/plain; charset=utf-8",
                   .body = LargeText(64 * 1024 + 1)},
        StaticCase{.name = "Empty",
                   .path = "/empty.txt",
                   .status = 200,
                   .content_type = "text/plain; charset=utf-8"},
        StaticCase{.name = "Missing", .path = "/nope.html", .status = 404},
        StaticCase{.name = "DotDot", .path = "/../secret.txt", .status = 403},
        StaticCase{.name = "DotDotDeep", .path = "/sub/../../secret.txt", .status = 403},
        StaticCase{.name = "DotDotEncoded", .path = "/%2e%2e/secret.txt", .status = 403},
        StaticCase{
            .name = "DotDotSlashEncoded", .path = "/sub%2f..%2f..%2fsecret.txt", .status = 400},
        StaticCase{.name = "SymlinkOutFile", .path = "/secret.txt", .status = 403},
        StaticCase{.name = "SymlinkOutFolder", .path = "/etc/passwd", .status = 403},
        StaticCase{.name = "Backslash", .path = "/..\\secret.txt", .status = 403},
        StaticCase{
            .name = "NulInThePath", .path = "/index.html%00/../../secret.txt", .status = 400},
        StaticCase{.name = "NulBeforeAnExtension", .path = "/index.html%00.js", .status = 400},
        StaticCase{.name = "EncodedSlash", .path = "/sub%2findex.html", .status = 400},
        StaticCase{.name = "EncodedSlashUpperCase", .path = "/sub%2Findex.html", .status = 400},
        StaticCase{.name = "TrailingSlashAfterAFile", .path = "/index.html/", .status = 404},
        StaticCase{.name = "TrailingDotAfterAFile", .path = "/app.js/.", .status = 404},
        StaticCase{.name = "TrailingSlashDeep", .path = "/sub/index.html/", .status = 404},
        StaticCase{.name = "QueryIsNotThePath",
                   .path = "/app.js?v=%2f%00",
                   .status = 200,
                   .body = "export {};"}),
    [](const ::testing::TestParamInfo<StaticCase>& i) { return std::string(i.param.name); });

// No answer may be framed by another page (another port of this host included), and
// none names the software or its version: the page, redirects, refusals, API answers.
// The library's own refusals (431 here) are plain and name nothing either.
TEST_F(HostTest, NoAnswerMayBeFramedOrNamesTheSoftware) {
  const std::string h = "Host: " + hostport() + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    bool ours = true;  // answered by the host, not by the library itself
  };
  for (const Case& c : std::vector<Case>{
           {"the page", "GET / HTTP/1.1\r\n" + h + "\r\n", 200},
           {"a script", "GET /app.js HTTP/1.1\r\n" + h + "\r\n", 200},
           {"a large file", "GET /large.txt HTTP/1.1\r\n" + h + "\r\n", 200},
           {"a redirect", "GET /sub HTTP/1.1\r\n" + h + "\r\n", 301},
           {"no such file", "GET /nope HTTP/1.1\r\n" + h + "\r\n", 404},
           {"outside the folder", "GET /../secret.txt HTTP/1.1\r\n" + h + "\r\n", 403},
           {"a static method refused", "DELETE / HTTP/1.1\r\n" + h + "\r\n", 405},
           {"a call", PostRequest(port(), TestHostCall("echo")), 200},
           {"an unknown method", PostRequest(port(), TestHostCall("nope")), 404},
           {"a call's method refused", "GET /webapi/entry HTTP/1.1\r\n" + h + "\r\n", 405},
           {"a foreign host", "GET / HTTP/1.1\r\nHost: evil.test\r\n\r\n", 403},
           {"a header too large",
            "GET / HTTP/1.1\r\n" + h + "X-Big: " + std::string(100000, 'a') + "\r\n\r\n", 431,
            false},
       }) {
    HttpResponse r = Exchange(port(), c.request);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.headers.count("server"), 0u) << c.name;
    EXPECT_EQ(r.headers.count("x-powered-by"), 0u) << c.name;
    EXPECT_THAT(
        r.body,
        ::testing::Not(::testing::ContainsRegex("(microhttpd|MHD|kolv|[0-9]+\\.[0-9]+\\.[0-9]+)")))
        << c.name;
    if (!c.ours) continue;
    EXPECT_EQ(r.headers["x-frame-options"], "DENY") << c.name;
    EXPECT_THAT(r.headers["content-security-policy"], HasSubstr("frame-ancestors 'none'"))
        << c.name;
  }
  // The page keeps its own policy beside the directive.
  EXPECT_EQ(Exchange(port(), "GET / HTTP/1.1\r\n" + h + "\r\n").headers["content-security-policy"],
            "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
}

// A module's text with broken UTF-8 reaches the client as U+FFFD, the byte after it
// (a quote here) kept.
TEST_F(HostTest, BrokenUtf8InAnAnswerBecomesAReplacement) {
  EXPECT_EQ(Post(port(), TestHostCall("echo", "{\"value\":\"a\xc2\\\"b\"}")).body,
            R"({"success":true,"data":{"has_value":true,"value":"a\ufffd\"b"}})");
}

// The admin page's folder as shipped serves how to report a vulnerability (RFC 9116).
TEST(HostStartTest, ServesSecurityTxtFromThePageFolder) {
  HostProcess host;
  ASSERT_TRUE(host.Start({"--www", KOLV_WEB_DIR})) << host.log();
  const HttpResponse r =
      Exchange(host.port(), "GET /.well-known/security.txt HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(host.port()) + "\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.at("content-type"), "text/plain; charset=utf-8");
  for (const char* field :
       {"\nContact: mailto:", "\nPolicy: https://", "\nPreferred-Languages: en", "\nExpires: "})
    EXPECT_THAT(r.body, HasSubstr(field));
  EXPECT_THAT(r.body,
              ::testing::ContainsRegex("\nExpires: [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z\n"));
  EXPECT_EQ(host.Stop(), 0);
}

TEST_F(HostTest, StaticFilesTakeGetAndHeadOnly) {
  HttpResponse head = Exchange(port(), "HEAD / HTTP/1.1\r\nHost: " + hostport() + "\r\n\r\n", 3000);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  HttpResponse post =
      Exchange(port(), "POST / HTTP/1.1\r\nHost: " + hostport() + "\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.headers["allow"], "GET, HEAD");
}

// Static answers, refusals of a method and a dropped body included, keep the
// connection for the next request, an API call too.
TEST_F(HostTest, StaticAnswersKeepTheConnection) {
  const UniqueFd fd = ConnectFd(port());
  ASSERT_TRUE(fd.valid());
  const std::string host = "\r\nHost: " + hostport() + "\r\n";
  const struct {
    std::string request;
    int status;
  } steps[] = {
      {.request = "GET /app.js HTTP/1.1" + host + "\r\n", .status = 200},
      {.request = "GET /sub HTTP/1.1" + host + "\r\n", .status = 301},
      {.request = "GET /nope.html HTTP/1.1" + host + "\r\n", .status = 404},
      {.request = "POST / HTTP/1.1" + host + "Content-Length: 5\r\n\r\nhello", .status = 405},
      {.request = PostRequest(port(), TestHostCall("remoteAddr")), .status = 200},
      {.request = "GET / HTTP/1.1" + host + "\r\n", .status = 200},
  };
  for (const auto& step : steps) {
    ASSERT_TRUE(SendAll(fd.get(), step.request));
    const HttpResponse r = ReadResponse(fd.get(), 5000);
    EXPECT_EQ(r.status, step.status) << step.request;
    EXPECT_FALSE(r.closed) << step.request;
    EXPECT_EQ(r.headers.count("connection") ? r.headers.at("connection") : "", "") << step.request;
  }
}

TEST_F(HostTest, RemoteAddrIsThePeer) {
  EXPECT_EQ(Post(port(), TestHostCall("remoteAddr")).body,
            R"({"success":true,"data":"127.0.0.1"})");
}

TEST_F(HostTest, ModulesInheritNoDescriptor) {
  // Would a program that a module starts inherit any of the host's descriptors?
  EXPECT_EQ(Post(port(), TestHostCall("inheritedFds")).body, R"({"success":true,"data":[]})");
}

// Thirty-two clients, two hundred calls each, on keep-alive connections, with now and
// then a call whose callback closes the connection: every answer is the right one and
// no call or callback ever runs while another one does.
TEST_F(HostTest, ConcurrentClientsAreServedOneCallAtATime) {
  constexpr int kClients = 32, kCalls = 200;
  const Json::Value before = ParseJson(Post(port(), TestHostCall("stats")).body)["data"];
  std::atomic<int> wrong{0}, done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      UniqueFd fd;
      for (int i = 0; i < kCalls; ++i) {
        if (!fd.valid()) fd = ConnectFd(port());
        const bool deferred = i % 50 == 49;
        const std::string n = std::to_string(t * 1000 + i);
        const std::string body = deferred ? TestHostCall("deferred", R"({"file":"/dev/null"})")
                                          : TestHostCall("busy", R"({"n":)" + n + "}");
        HttpResponse r;
        if (fd.valid() && SendAll(fd.get(), PostRequest(port(), body)))
          r = ReadResponse(fd.get(), 30000);
        const bool ok =
            r.status == 200 && (deferred ? r.body.find(R"("success":true)") != std::string::npos
                                         : r.body == R"({"success":true,"data":{"n":)" + n + "}}");
        if (ok) {
          done++;
        } else {
          wrong++;
        }
        if (r.closed || !ok) fd.reset();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(done.load(), kClients * kCalls);
  const Json::Value after = ParseJson(Post(port(), TestHostCall("stats")).body)["data"];
  EXPECT_EQ(after["overlaps"].asInt(), 0);
  // Every call and every callback entered the module once.
  EXPECT_EQ(after["calls"].asInt64() - before["calls"].asInt64(),
            kClients * kCalls + kClients * (kCalls / 50));
}

// A host of its own for each test below: they hold a callback or a connection.
class HostCallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.Start(
        {"--modules", KOLV_TEST_MODULE_DIR, "--drain-timeout-ms", "20000", "--timeout", "3"}))
        << host_.log();
    file_ = dir_.path() + "/callback";
  }
  void TearDown() override {
    const int status = host_.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n"
                                                               << host_.log();
  }
  std::string DeferredRequest(size_t pad) {
    return PostRequest(host_.port(),
                       TestHostCall("deferred", R"({"file":")" + file_ + R"(","pad":)" +
                                                    std::to_string(pad) + "}"));
  }
  // A connection whose receive buffer is small, so that the host's answer can leave
  // only as fast as the client reads it.
  UniqueFd SlowReader() {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int small = 4096;
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(host_.port()));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return UniqueFd();
    return fd;
  }
  bool ReadBytes(int fd, size_t n, std::string* out) {
    while (n > 0) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return false;
      char buf[4096];
      const ssize_t got = recv(fd, buf, std::min(sizeof buf, n), 0);
      if (got <= 0) return false;
      out->append(buf, got);
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  // True when `path` stays empty for `ms` (polled).
  bool StaysEmpty(const std::string& path, int ms) {
    return !WaitFor([&] { return !ReadFile(path).empty(); }, ms);
  }

  HostProcess host_;
  kolvtest::TempDir dir_;
  std::string file_;
};

// The callback's first effect comes after the client has received the whole answer,
// and the next call waits for the callback.
TEST_F(HostCallbackTest, CallbackRunsAfterTheAnswerArrivedAndBeforeTheNextCall) {
  constexpr size_t kPad = 4u << 20;
  UniqueFd a = SlowReader();
  ASSERT_TRUE(a.valid());
  ASSERT_TRUE(SendAll(a.get(), DeferredRequest(kPad)));
  std::string got;
  ASSERT_TRUE(ReadBytes(a.get(), 1u << 20, &got));  // a quarter of it
  EXPECT_TRUE(StaysEmpty(file_, 500)) << "callback ran before the answer was received";

  // Meanwhile another client's call waits for the callback.
  UniqueFd b = ConnectFd(host_.port());
  ASSERT_TRUE(b.valid());
  ASSERT_TRUE(SendAll(b.get(), PostRequest(host_.port(), TestHostCall("echo"))));
  pollfd pb{b.get(), POLLIN, 0};
  EXPECT_EQ(poll(&pb, 1, 300), 0) << "a call ran while a callback was pending";

  // Read the rest; note when no more than what fits the buffers was left unread.
  long long almost_all_ns = 0;
  HttpResponse r;
  for (;;) {
    pollfd p{a.get(), POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 10000), 0);
    char buf[4096];
    const ssize_t n = recv(a.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, n);
    if (!almost_all_ns && got.size() + (256u << 10) >= kPad) almost_all_ns = NowNs();
  }
  const long long closed_ns = NowNs();
  a.reset();
  EXPECT_THAT(got, HasSubstr("Connection: close"));
  EXPECT_GT(got.size(), kPad);
  EXPECT_THAT(got, HasSubstr(R"("seq":1)"));

  const std::string line = WaitForFile(file_, 10000);
  long seq = 0;
  long long callback_ns = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "%ld callback %lld", &seq, &callback_ns), 2) << line;
  EXPECT_EQ(seq, 1);
  EXPECT_GT(callback_ns, almost_all_ns) << "callback ran before the client had the answer";
  EXPECT_LT(callback_ns, closed_ns + 10000000000LL);

  HttpResponse rb = ReadResponse(b.get(), 10000);
  const long long b_ns = NowNs();
  b.reset();
  EXPECT_EQ(rb.status, 200);
  EXPECT_GT(b_ns, callback_ns);
  // The callback's reports went to the log, not to a client.
  EXPECT_THAT(
      host_.log(),
      HasSubstr(R"(deferred: reported error 4300 after its answer was sent: "from the callback")"));
}

// A client that goes away without reading: the sending fails, the callback still runs,
// once.
TEST_F(HostCallbackTest, CallbackRunsOnceWhenTheClientLeaves) {
  UniqueFd a = SlowReader();
  ASSERT_TRUE(a.valid());
  ASSERT_TRUE(SendAll(a.get(), DeferredRequest(4u << 20)));
  std::string got;
  ASSERT_TRUE(ReadBytes(a.get(), 100, &got));
  a.reset();  // unread data: the connection is reset
  const std::string line = WaitForFile(file_, 15000);
  EXPECT_THAT(line, ::testing::StartsWith("1 callback "));
  // A later call is served after it; the callback did not run again.
  EXPECT_EQ(Post(host_.port(), TestHostCall("echo")).status, 200);
  HttpResponse r = Post(host_.port(), TestHostCall("deferred", R"({"file":")" + file_ + R"("})"));
  EXPECT_THAT(r.body, HasSubstr(R"("seq":2)"));
  WaitFor([&] { return ReadFile(file_).find("2 callback") != std::string::npos; }, 10000);
  const std::string all = ReadFile(file_);
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 2) << all;
  EXPECT_THAT(all, HasSubstr("2 callback "));
}

TEST_F(HostCallbackTest, TruncatedRequestsAreDropped) {
  const std::string whole = PostRequest(host_.port(), kBody);
  std::vector<UniqueFd> fds;
  for (const std::string& part : {std::string("POST /webapi/entry HTTP/1.1\r\nHost: 127.0.0.1"),
                                  whole.substr(0, whole.size() - 5)}) {
    fds.push_back(ConnectFd(host_.port()));
    ASSERT_TRUE(fds.back().valid());
    ASSERT_TRUE(SendAll(fds.back().get(), part));
    shutdown(fds.back().get(), SHUT_WR);  // the client gives up mid-request
  }
  EXPECT_EQ(Post(host_.port(), TestHostCall("echo")).status, 200);
  for (UniqueFd& fd : fds) {
    HttpResponse r = ReadResponse(fd.get(), 10000);
    EXPECT_TRUE(r.status == 0 || r.status == 400) << r.status;
    EXPECT_TRUE(r.closed);
    fd.reset();
  }
}

// One byte a second: other clients are served meanwhile, and once it stalls for longer
// than the timeout the host closes its connection.
TEST_F(HostCallbackTest, SlowClientTimesOutWhileOthersAreServed) {
  UniqueFd slow = ConnectFd(host_.port());
  ASSERT_TRUE(slow.valid());
  const std::string req = PostRequest(host_.port(), TestHostCall("echo"));
  auto last_byte = Clock::now();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(SendAll(slow.get(), req.substr(i, 1)));
    last_byte = Clock::now();
    EXPECT_EQ(Post(host_.port(), TestHostCall("echo")).status, 200)
        << "a slow client held the host up";
    pollfd p{slow.get(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 1000), 0) << "closed while it was still sending";
  }
  EXPECT_TRUE(kolvtest::WaitClosed(slow.get(), 10000));
  const auto idle =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_byte).count();
  EXPECT_GE(idle, 2500);  // --timeout 3: closed for being idle, not for being slow
  slow.reset();
  EXPECT_EQ(Post(host_.port(), TestHostCall("echo")).status, 200);
}

// One byte a second, never stalling: the request deadline closes it; other clients are
// served meanwhile and after.
TEST(HostStartTest, TricklingClientIsCutOffAtTheRequestDeadline) {
  HostProcess host;
  ASSERT_TRUE(
      host.Start({"--modules", KOLV_TEST_MODULE_DIR, "--request-timeout", "3", "--timeout", "10"}))
      << host.log();
  UniqueFd slow = ConnectFd(host.port());
  ASSERT_TRUE(slow.valid());
  const std::string req = PostRequest(host.port(), TestHostCall("echo"));
  const auto start = Clock::now();
  bool closed = false;
  for (size_t i = 0; i < 10 && !closed; ++i) {  // at most 10 s
    if (!SendAll(slow.get(), req.substr(i, 1))) break;
    EXPECT_EQ(Post(host.port(), TestHostCall("echo")).status, 200)
        << "a trickling client held the host up";
    closed = kolvtest::WaitClosed(slow.get(), 1000);
  }
  const auto lasted =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  slow.reset();
  EXPECT_TRUE(closed);
  EXPECT_GE(lasted, 2500);
  EXPECT_LT(lasted, 6000);
  EXPECT_THAT(host.log(),
              HasSubstr("request from 127.0.0.1 not complete within 3 s: connection closed"));
  EXPECT_EQ(Post(host.port(), TestHostCall("echo")).status, 200);
  const int status = host.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// SIGTERM while a call waits for its callback: the callback runs, the host exits 0.
TEST_F(HostCallbackTest, ShutdownRunsAPendingCallback) {
  UniqueFd a = SlowReader();
  ASSERT_TRUE(a.valid());
  ASSERT_TRUE(SendAll(a.get(), DeferredRequest(4u << 20)));
  std::string got;
  ASSERT_TRUE(ReadBytes(a.get(), 100, &got));
  const int status = host_.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << host_.log();
  EXPECT_THAT(ReadFile(file_), ::testing::StartsWith("1 callback "));
  a.reset();
  ASSERT_TRUE(host_.Start({"--modules", KOLV_TEST_MODULE_DIR}));  // for TearDown
}

TEST(HostStartTest, RefusesBadOptions) {
  std::string out, err;
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--port", "70000"},
                                             {"--listen", "not-an-address"},
                                             {"--log", "file"},
                                             {"--modules", "/nonexistent"},
                                             {"--www", "/nonexistent"},
                                             {"stray"}}) {
    std::vector<std::string> argv = {KOLV_WEBAPID};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_NE(kolvtest::Run(argv, &out, &err), 0) << args[0];
    EXPECT_EQ(out, "") << args[0];
    EXPECT_NE(err, "") << args[0];
  }
  EXPECT_EQ(kolvtest::Run({KOLV_WEBAPID, "--help"}, &out), 0);
  EXPECT_THAT(out, HasSubstr("--allow-host NAME[:PORT]"));
}

// Started with SIGCHLD and SIGPIPE ignored: the host restores what modules need (they
// wait for their children) and leaves no ignored or blocked signal to the programs
// they start.
TEST(HostStartTest, ModulesCanWaitForTheirChildren) {
  HostProcess host;
  host.set_wrapper({"/bin/bash", "-c", "trap '' CHLD PIPE; exec \"$0\" \"$@\""});
  ASSERT_TRUE(host.Start({"--modules", KOLV_TEST_MODULE_DIR})) << host.log();
  const Json::Value data = ParseJson(Post(host.port(), TestHostCall("child")).body)["data"];
  EXPECT_EQ(data["exit"].asString(), "7");
  EXPECT_EQ(data["SigBlk"].asString(), "0000000000000000");
  const unsigned long long ignored = std::stoull(data["SigIgn"].asString(), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGCHLD - 1)), 0u) << data.toStyledString();
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << data.toStyledString();
  const int status = host.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Mangled requests (bytes flipped, dropped, repeated, cut off; seeded, so each run
// sends the same ones): whatever each gets, the host stays up, serves the next client
// and exits cleanly. Under the sanitizers this also checks the parsing paths' memory.
TEST(HostStartTest, SurvivesMangledRequests) {
  HostProcess host;
  ASSERT_TRUE(host.Start({"--modules", KOLV_TEST_MODULE_DIR, "--timeout", "1", "--max-connections",
                          "1000", "--max-connections-per-ip", "1000"}))
      << host.log();
  const std::string base = PostRequest(
      host.port(), TestHostCall("echo", R"({"value":{"a":[1,2,{"b":"c"}]}})"), "application/json",
      "Origin: http://127.0.0.1:" + std::to_string(host.port()) + "\r\n");
  unsigned seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xffffff; };
  std::vector<UniqueFd> fds;
  for (int i = 0; i < 300; ++i) {
    std::string req = base;
    const int edits = 1 + next() % 4;
    for (int e = 0; e < edits && !req.empty(); ++e) {
      const size_t at = next() % req.size();
      switch (next() % 4) {
        case 0:
          req[at] = static_cast<char>(next() & 0xff);
          break;
        case 1:
          req.erase(at, 1 + next() % 8);
          break;
        case 2:
          req.insert(at, req.substr(at, 1 + next() % 16));
          break;
        case 3:
          req.resize(at);
          break;
      }
    }
    UniqueFd fd = ConnectFd(host.port());
    ASSERT_TRUE(fd.valid()) << "case " << i;
    SendAll(fd.get(), req);
    shutdown(fd.get(), SHUT_WR);
    fds.push_back(std::move(fd));
  }
  int answered = 0;
  for (UniqueFd& fd : fds) {
    if (ReadResponse(fd.get(), 20).status != 0) ++answered;
    fd.reset();
  }
  EXPECT_GT(answered, 0);
  EXPECT_EQ(Post(host.port(), TestHostCall("echo")).status, 200);
  const int status = host.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << host.log();
}

TEST(HostStartTest, ListensOnIpv6AndUnmapsIpv4Peers) {
  HostProcess host;
  kolvtest::TempDir dir;
  ASSERT_TRUE(kolvtest::WriteAuthFile(dir.path() + "/passwd", "admin", "an IPv6 password"));
  if (!host.Start({"--modules", KOLV_TEST_MODULE_DIR, "--listen", "::", "--auth-file",
                   dir.path() + "/passwd"}))
    GTEST_SKIP() << "no IPv6 here: " << host.log();
  EXPECT_THAT(host.url(), ::testing::StartsWith("http://[::]:"));
  const kolvtest::Login login = kolvtest::LogIn(host.port(), "admin", "an IPv6 password");
  ASSERT_EQ(login.response.status, 200) << login.response.body;
  EXPECT_EQ(Exchange(host.port(), PostRequest(host.port(), TestHostCall("remoteAddr"),
                                              "application/json", login.headers()))
                .body,
            R"({"success":true,"data":"127.0.0.1"})");
  const int status = host.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
