// SPDX-License-Identifier: Apache-2.0
#include "host_check.h"

#include <gtest/gtest.h>

namespace kolvhost {
namespace {

struct HostCase {
  const char* name;
  const char* listen;
  std::vector<std::string> extra{};  // --allow-host names
  const char* header;
  bool host_ok;    // as a Host header
  bool origin_ok;  // "http://" + header as an Origin
};

class HostCheckTest : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostCheckTest, Decides) {
  const HostCase& c = GetParam();
  HostCheck check(c.listen, 8080, c.extra);
  EXPECT_EQ(check.HostAllowed(c.header), c.host_ok) << c.header;
  EXPECT_EQ(check.OriginAllowed(std::string("http://") + c.header), c.origin_ok) << c.header;
}

INSTANTIATE_TEST_SUITE_P(Cases, HostCheckTest,
                         ::testing::Values(HostCase{.name = "BoundAddress",
                                                    .listen = "127.0.0.1",
                                                    .header = "127.0.0.1:8080",
                                                    .host_ok = true,
                                                    .origin_ok = true},
                                           HostCase{.name = "LocalhostAnyCase",
                                                    .listen = "127.0.0.1",
                                                    .header = "LOCALHOST:8080",
                                                    .host_ok = true,
                                                    .origin_ok = true},
                                           HostCase{.name = "Ipv6Loopback",
                                                    .listen = "127.0.0.1",
                                                    .header = "[::1]:8080",
                                                    .host_ok = true,
                                                    .origin_ok = true},
                                           HostCase{.name = "DefaultPort",
                                                    .listen = "127.0.0.1",
                                                    .header = "localhost",  // port 80
                                                    .host_ok = false,
                                                    .origin_ok = false},
                                           HostCase{.name = "OtherPort",
                                                    .listen = "127.0.0.1",
                                                    .header = "localhost:8081",
                                                    .host_ok = false,
                                                    .origin_ok = false},
                                           HostCase{.name = "LocalhostAsPrefix",
                                                    .listen = "127.0.0.1",
                                                    .header = "localhost.evil.example:8080",
                                                    .host_ok = false,
                                                    .origin_ok = false},
                                           HostCase{.name = "UserInfo",
                                                    .listen = "127.0.0.1",
                                                    .header = "127.0.0.1:8080@evil",
                                                    .host_ok = false,
                                                    .origin_ok = false},
                                           HostCase{.name = "PortWithJunk",
                                                    .listen = "127.0.0.1",
                                                    .header = "127.0.0.1:08080x",
                                                    .host_ok = false,
                                                    .origin_ok = false},
                                           HostCase{.name = "Empty",
                                                    .listen = "127.0.0.1",
                                                    .header = "",
                                                    .host_ok = false,
                                                    .origin_ok = false},
                                           HostCase{.name = "OtherBoundAddress",
                                                    .listen = "10.0.1.1",
                                                    .header = "10.0.1.1:8080",
                                                    .host_ok = true,
                                                    .origin_ok = true},
                                           HostCase{.name = "LocalhostOnANonLoopbackBind",
                                                    .listen = "10.0.1.1",
                                                    .header = "localhost:8080",
                                                    .host_ok = false,
                                                    .origin_ok = false},
                                           HostCase{.name = "AllowedAddressAndPort",
                                                    .listen = "10.0.1.1",
                                                    .extra = {"127.0.0.1:9000"},
                                                    .header = "127.0.0.1:9000",
                                                    .host_ok = true,
                                                    .origin_ok = true},
                                           HostCase{.name = "AllowedNameOnTheBoundPort",
                                                    .listen = "10.0.1.1",
                                                    .extra = {"router.lan"},
                                                    .header = "router.lan:8080",
                                                    .host_ok = true,
                                                    .origin_ok = true},
                                           HostCase{.name = "AllowedNameOnOtherPort",
                                                    .listen = "10.0.1.1",
                                                    .extra = {"router.lan"},
                                                    .header = "router.lan:9000",
                                                    .host_ok = false,
                                                    .origin_ok = false},
                                           HostCase{.name = "Ipv6Bind",
                                                    .listen = "::1",
                                                    .header = "[::1]:8080",
                                                    .host_ok = true,
                                                    .origin_ok = true},
                                           HostCase{.name = "Ipv6AnyCase",
                                                    .listen = "fd00::1",
                                                    .header = "[FD00::1]:8080",
                                                    .host_ok = true,
                                                    .origin_ok = true}),
                         [](const ::testing::TestParamInfo<HostCase>& i) {
                           return std::string(i.param.name);
                         });

TEST(HostCheckOriginTest, RefusesOtherSchemesAndNull) {
  HostCheck check("127.0.0.1", 8080, {});
  EXPECT_TRUE(check.OriginAllowed("http://127.0.0.1:8080/"));
  EXPECT_FALSE(check.OriginAllowed("https://127.0.0.1:8080"));
  EXPECT_FALSE(check.OriginAllowed("null"));
  EXPECT_FALSE(check.OriginAllowed("http://127.0.0.1:8080/path"));
}

TEST(HostCheckOriginTest, UnderTlsOriginsAreHttpsAndTheDefaultPortIs443) {
  HostCheck check("10.0.1.1", 443, {}, "https");
  EXPECT_TRUE(check.OriginAllowed("https://10.0.1.1"));
  EXPECT_TRUE(check.OriginAllowed("https://10.0.1.1:443"));
  EXPECT_FALSE(check.OriginAllowed("http://10.0.1.1:443"));
  EXPECT_TRUE(check.HostAllowed("10.0.1.1"));
}

}  // namespace
}  // namespace kolvhost
