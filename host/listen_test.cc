// SPDX-License-Identifier: Apache-2.0
// --listen: IPv6 and IPv4 addresses with or without a port; [::] answers both.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_support.h"
#include "unique_fd.h"

namespace {

using kolvtest::HostProcess;
using ::testing::HasSubstr;

// One GET / over a new connection to ADDR:port; the HTTP status, 0 without an answer.
int StatusOver(int family, const char* addr, unsigned port) {
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, addr, &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr, &a->sin_addr);
    len = sizeof *a;
  }
  const kolv::UniqueFd fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return 0;
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return 0;
  const std::string host = family == AF_INET6 ? "[" + std::string(addr) + "]" : addr;
  const bool sent =
      kolvtest::SendAll(fd.get(), "GET / HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                                      "\r\nConnection: close\r\n\r\n");
  return sent ? kolvtest::ReadResponse(fd.get()).status : 0;
}

bool HaveIPv6Loopback() {
  const kolv::UniqueFd fd(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  return bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

TEST(ListenTest, BadListenValuesAreRefusedWithOneLine) {
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--listen", "[::]:x"}, "bad value for --listen: [::]:x"},
      {{"--listen", "[::]80"}, "bad value for --listen: [::]80"},
      {{"--listen", "127.0.0.1:65536"}, "bad value for --listen: 127.0.0.1:65536"},
      {{"--listen", "127.0.0.1:"}, "bad value for --listen: 127.0.0.1:"},
      {{"--port", "1", "--listen", "127.0.0.1:2"}, "--listen names port 2 and --port 1"},
      {{"--listen", "[::1]:"}, "bad value for --listen: [::1]:"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {KOLV_WEBAPID, "--no-auth"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string out, err;
    EXPECT_NE(kolvtest::Run(argv, &out, &err), 0) << c.error;
    EXPECT_THAT(err, HasSubstr(c.error));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

TEST(ListenTest, AnyIPv6AddressAnswersOverIPv6AndIPv4) {
  if (!HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback address here";
  kolvtest::TempDir dir;
  const std::string passwd = dir.path() + "/passwd";
  ASSERT_TRUE(kolvtest::WriteAuthFile(passwd, "admin", "correct horse battery"));
  HostProcess host;
  ASSERT_TRUE(host.Start({"--listen", "[::]:0", "--auth-file", passwd, "--expect-remote"}))
      << host.log();
  EXPECT_THAT(host.url(), HasSubstr("http://[::]:"));
  EXPECT_NE(StatusOver(AF_INET6, "::1", host.port()), 0) << host.log();
  EXPECT_NE(StatusOver(AF_INET, "127.0.0.1", host.port()), 0) << host.log();
  const int status = host.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << host.log();
}

TEST(ListenTest, ALoopbackIPv6AddressWithItsPort) {
  if (!HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback address here";
  HostProcess host;
  ASSERT_TRUE(host.Start({"--listen", "[::1]:0"})) << host.log();
  EXPECT_THAT(host.url(), HasSubstr("http://[::1]:"));
  EXPECT_NE(StatusOver(AF_INET6, "::1", host.port()), 0);
  EXPECT_EQ(StatusOver(AF_INET, "127.0.0.1", host.port()), 0);  // IPv6 loopback only
  host.Stop();
}

}  // namespace
