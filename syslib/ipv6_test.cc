// SPDX-License-Identifier: Apache-2.0
// The IPv6 identity of a MAC, the DHCPv6 event's environment and the probe's packets.
#include "ipv6.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dhcp6_probe.h"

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

namespace kolvsys {
namespace {

constexpr uint8_t kMac[6] = {0x02, 0x6b, 0x6f, 0x00, 0x00, 0xa1};

// An ADVERTISE frame for xid and client DUID-LL of `mac`, with one IA_NA address and
// an optional status inside it, as a server sends it.
std::vector<uint8_t> Advertise(uint32_t xid, const uint8_t mac[6], uint16_t status = 0) {
  std::vector<uint8_t> d = {2, static_cast<uint8_t>(xid >> 16), static_cast<uint8_t>(xid >> 8),
                            static_cast<uint8_t>(xid)};
  const auto opt = [&d](uint16_t code, const std::vector<uint8_t>& v) {
    d.insert(d.end(), {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code),
                       static_cast<uint8_t>(v.size() >> 8), static_cast<uint8_t>(v.size())});
    d.insert(d.end(), v.begin(), v.end());
  };
  std::vector<uint8_t> ia = {mac[2], mac[3], mac[4], mac[5], 0, 0, 1, 44, 0, 0, 2, 13};
  std::vector<uint8_t> iaaddr = {0xfd, 0, 0, 0x77, 0, 0, 0, 0,  0, 0, 0, 0,
                                 0,    0, 1, 0,    0, 0, 2, 88, 0, 0, 2, 88};
  ia.insert(ia.end(), {0, 5, 0, 24});
  ia.insert(ia.end(), iaaddr.begin(), iaaddr.end());
  if (status)
    ia.insert(ia.end(),
              {0, 13, 0, 2, static_cast<uint8_t>(status >> 8), static_cast<uint8_t>(status)});
  opt(1, DuidLL(mac));
  opt(2, {0, 1, 0, 1, 1, 2, 3, 4, 2, 0x6b, 0x6f, 0, 0, 0xf0});
  opt(3, ia);
  std::vector<uint8_t> f(14 + 40 + 8);
  f[12] = 0x86;
  f[13] = 0xdd;
  f[14] = 0x60;
  const size_t udp_len = 8 + d.size();
  f[18] = static_cast<uint8_t>(udp_len >> 8);
  f[19] = static_cast<uint8_t>(udp_len);
  f[20] = 17;
  f[21] = 64;
  f[54] = 547 >> 8;
  f[55] = 547 & 0xff;
  f[56] = 546 >> 8;
  f[57] = 546 & 0xff;
  f[58] = static_cast<uint8_t>(udp_len >> 8);
  f[59] = static_cast<uint8_t>(udp_len);
  f.insert(f.end(), d.begin(), d.end());
  return f;
}

// The one's complement sum over the pseudo header and the message: 0xffff when right.
uint16_t Verify(const uint8_t* ip6, const uint8_t* l4, size_t len, uint8_t proto) {
  uint32_t sum = 0;
  for (size_t i = 8; i < 40; i += 2) sum += static_cast<uint32_t>(ip6[i] << 8 | ip6[i + 1]);
  sum += static_cast<uint32_t>(len) + proto;
  for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(l4[i] << 8 | l4[i + 1]);
  if (len & 1) sum += static_cast<uint32_t>(l4[len - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

TEST(Dhcp6ProbePacketTest, SolicitCarriesTheCandidatesIdentity) {
  uint8_t f[256];
  const size_t n = BuildSolicit(f, sizeof f, kMac, 0x123456);
  ASSERT_EQ(n, 14u + 40 + 8 + 4 + 14 + 6 + 16);
  EXPECT_EQ(BuildSolicit(f, n - 1, kMac, 1), 0u);
  const uint8_t dst[6] = {0x33, 0x33, 0, 1, 0, 2};
  EXPECT_EQ(std::memcmp(f, dst, 6), 0);
  EXPECT_EQ(std::memcmp(f + 6, kMac, 6), 0);  // the frame is the candidate's
  const in6_addr ll = Eui64LinkLocal(kMac);
  EXPECT_EQ(std::memcmp(f + 22, &ll, 16), 0);  // and so is its source address
  EXPECT_EQ(f[62], 1);                         // SOLICIT
  EXPECT_EQ(f[63], 0x12);
  EXPECT_EQ(f[65], 0x56);
  const std::vector<uint8_t> duid = DuidLL(kMac);
  EXPECT_EQ(std::memcmp(f + 70, duid.data(), duid.size()), 0);  // client id
  EXPECT_EQ(std::memcmp(f + 90, kMac + 2, 4), 0);               // IAID in IA_NA
  EXPECT_EQ(Verify(f + 14, f + 54, n - 54, 17), 0xffff);
}

TEST(Dhcp6ProbePacketTest, AcceptsOnlyItsAdvertiseAndRefusesEveryTruncation) {
  const std::vector<uint8_t> f = Advertise(0x123456, kMac);
  Dhcp6Advertise adv;
  ASSERT_TRUE(ParseAdvertise(f.data(), f.size(), 0x123456, kMac, &adv));
  EXPECT_EQ(Ipv6Text(adv.address), "fd00:77::100");
  EXPECT_EQ(adv.status, 0);
  EXPECT_FALSE(ParseAdvertise(f.data(), f.size(), 0x123457, kMac, &adv));  // another xid
  const uint8_t other[6] = {0x02, 0x6b, 0x6f, 0, 0, 0x10};
  EXPECT_FALSE(ParseAdvertise(f.data(), f.size(), 0x123456, other, &adv));  // another DUID
  const std::vector<uint8_t> refused = Advertise(0x123456, kMac, 2);        // NoAddrsAvail
  ASSERT_TRUE(ParseAdvertise(refused.data(), refused.size(), 0x123456, kMac, &adv));
  EXPECT_EQ(adv.status, 2);
  for (size_t len = 0; len < f.size(); ++len) {
    std::vector<uint8_t> cut(f.begin(), f.begin() + static_cast<long>(len));
    EXPECT_FALSE(ParseAdvertise(cut.data(), cut.size(), 0x123456, kMac, &adv)) << len;
  }
}

TEST(Dhcp6ProbePacketTest, AnswersTheSolicitationOfItsAddressOnly) {
  std::vector<uint8_t> ns(14 + 40 + 24);
  const uint8_t server[6] = {0x02, 0x6b, 0x6f, 0, 0, 0xf0};
  std::memcpy(ns.data() + 6, server, 6);
  ns[12] = 0x86;
  ns[13] = 0xdd;
  ns[14] = 0x60;
  ns[19] = 24;
  ns[20] = 58;
  ns[21] = 255;
  const in6_addr from = Eui64LinkLocal(server), target = Eui64LinkLocal(kMac);
  std::memcpy(ns.data() + 22, &from, 16);
  ns[54] = 135;
  std::memcpy(ns.data() + 62, &target, 16);
  uint8_t na[128];
  const size_t n = AnswerSolicitation(ns.data(), ns.size(), kMac, na, sizeof na);
  ASSERT_EQ(n, 14u + 40 + 32);
  EXPECT_EQ(std::memcmp(na, server, 6), 0);
  EXPECT_EQ(std::memcmp(na + 6, kMac, 6), 0);
  EXPECT_EQ(na[21], 255);  // hop limit of neighbour discovery
  EXPECT_EQ(std::memcmp(na + 22, &target, 16), 0);
  EXPECT_EQ(std::memcmp(na + 38, &from, 16), 0);
  EXPECT_EQ(na[54], 136);
  EXPECT_EQ(na[58], 0x60);
  EXPECT_EQ(std::memcmp(na + 62, &target, 16), 0);
  EXPECT_EQ(std::memcmp(na + 80, kMac, 6), 0);
  EXPECT_EQ(Verify(na + 14, na + 54, 32, 58), 0xffff);
  EXPECT_EQ(AnswerSolicitation(ns.data(), ns.size(), kMac, na, n - 1), 0u);
  const uint8_t other[6] = {0x02, 0, 0, 0, 0, 1};
  EXPECT_EQ(AnswerSolicitation(ns.data(), ns.size(), other, na, sizeof na), 0u);
  std::memset(ns.data() + 22, 0, 16);  // duplicate address detection: not answered
  EXPECT_EQ(AnswerSolicitation(ns.data(), ns.size(), kMac, na, sizeof na), 0u);
  for (size_t len = 0; len < ns.size(); ++len)
    EXPECT_EQ(AnswerSolicitation(ns.data(), len, kMac, na, sizeof na), 0u) << len;
}

}  // namespace
}  // namespace kolvsys
