// SPDX-License-Identifier: Apache-2.0
// The IPv6 identity of a MAC and the DHCPv6 event's environment.
#include "ipv6.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace kolvsys {
namespace {

TEST(Ipv6Identity, DuidLLAndLinkLocalFollowTheMac) {
  const struct {
    uint8_t mac[6];
    const char* duid;
    const char* link_local;
  } cases[] = {
      {{0x02, 0x6b, 0x6f, 0x00, 0x00, 0x10},
       "00:03:00:01:02:6b:6f:00:00:10",
       "fe80::6b:6fff:fe00:10"},
      {{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e},
       "00:03:00:01:00:1a:2b:3c:4d:5e",
       "fe80::21a:2bff:fe3c:4d5e"},  // the universal/local bit set
      {{0xfe, 0xff, 0xff, 0xff, 0xff, 0xff},
       "00:03:00:01:fe:ff:ff:ff:ff:ff",
       "fe80::fcff:ffff:feff:ffff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DuidText(DuidLL(c.mac)), c.duid);
    EXPECT_EQ(Ipv6Text(Eui64LinkLocal(c.mac)), c.link_local);
  }
}

using Env = std::map<std::string, std::string>;

std::string Parse(const Env& env, const std::string& reason, Lease6* out) {
  return ParseLease6(
      [&env](const char* name) {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
      },
      reason, out);
}

const Env kBound = {{"new_ip6_address", "fd00:77::15e"},
                    {"new_ip6_prefixlen", "128"},
                    {"new_max_life", "600"},
                    {"new_preferred_life", "600"},
                    {"new_renew", "300"},
                    {"new_rebind", "525"},
                    {"new_starts", "1798252449"},
                    {"new_dhcp6_client_id", "0:3:0:1:2:6b:6f:0:0:10"},
                    {"new_dhcp6_server_id", "0:1:0:1:32:c1:e4:19:2:6b:6f:0:0:f0"}};

TEST(Lease6Parse, ABoundLease) {
  Lease6 l;
  ASSERT_EQ(Parse(kBound, "BOUND6", &l), "");
  EXPECT_EQ(l.address, "fd00:77::15e");
  EXPECT_EQ(l.prefix, 128);
  EXPECT_EQ(l.valid_s, 600u);
  EXPECT_EQ(l.t1, 300u);
  EXPECT_EQ(l.t2, 525u);
  EXPECT_EQ(l.starts, 1798252449);
  EXPECT_EQ(l.duid, "00:03:00:01:02:6b:6f:00:00:10");
  EXPECT_EQ(l.server_id, "00:01:00:01:32:c1:e4:19:02:6b:6f:00:00:f0");
  Env prefix_only = {{"new_ip6_prefix", "2001:db8:1::/56"}, {"new_max_life", "600"}};
  ASSERT_EQ(Parse(prefix_only, "RENEW6", &l), "");
  EXPECT_EQ(l.address, "");
  EXPECT_EQ(l.delegated_prefix, "2001:db8:1::/56");
}

TEST(Lease6Parse, EachBadValueIsNamed) {
  const struct {
    const char* name;
    const char* value;  // nullptr: unset
    const char* why;
  } cases[] = {
      {"new_ip6_address", "10.0.0.1", "new_ip6_address is not an IPv6 address"},
      {"new_ip6_address", "fe80::1", "new_ip6_address fe80::1 is a link-local address"},
      {"new_ip6_address", "ff02::1:2", "is a multicast address"},
      {"new_ip6_address", "::", "is the unspecified address"},
      {"new_ip6_address", "::1", "is the loopback address"},
      {"new_ip6_address", "::ffff:10.0.0.1", "is an IPv4-mapped address"},
      {"new_ip6_prefixlen", "129", "new_ip6_prefixlen is not a prefix length"},
      {"new_ip6_prefixlen", "0", "new_ip6_prefixlen is not a prefix length"},
      {"new_max_life", "4294967296", "new_max_life is not a number of seconds"},
      {"new_max_life", nullptr, "new_max_life is not set"},
      {"new_renew", "-1", "new_renew is not a number of seconds"},
      {"new_ip6_prefix", "2001:db8::", "new_ip6_prefix is not a prefix"},
      {"new_ip6_prefix", "2001:db8::/0", "new_ip6_prefix is not a prefix"},
      {"new_dhcp6_client_id", "0:3:zz", "new_dhcp6_client_id is not a DUID"},
      {"new_dhcp6_client_id", "0:3::1", "new_dhcp6_client_id is not a DUID"},
      {"dad_wait_time", "61", "dad_wait_time is not 0 to 60 seconds"},
      {"old_ip6_address", "nope", "old_ip6_address is not an IPv6 address"},
  };
  for (const auto& c : cases) {
    Env env = kBound;
    if (c.value)
      env[c.name] = c.value;
    else
      env.erase(c.name);
    Lease6 l;
    l.address = "untouched";
    const std::string why = Parse(env, "BOUND6", &l);
    EXPECT_NE(why.find(c.why), std::string::npos)
        << c.name << "=" << (c.value ? c.value : "") << ": " << why;
    EXPECT_EQ(l.address, "untouched") << c.name;
  }
  Lease6 l;
  EXPECT_EQ(Parse({}, "BOUND6", &l), "neither new_ip6_address nor new_ip6_prefix is set");
  EXPECT_EQ(Parse({}, "PREINIT6", &l), "");  // nothing to read
  EXPECT_EQ(Parse({{"old_ip6_address", "fd00:77::15e"}}, "EXPIRE6", &l), "");
  EXPECT_EQ(l.old_address, "fd00:77::15e");
}

}  // namespace
}  // namespace kolvsys
