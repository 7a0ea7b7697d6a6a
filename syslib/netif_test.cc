// SPDX-License-Identifier: Apache-2.0
// KOLVNetIFGetInfoEx against the kernel: a veth pair in the test's own namespace.
#include "netif.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kolv_sys.h"
#include "netif_testing.h"
#include "sandbox.h"

namespace {

using kolvsys_testing::Dotted;
using kolvsys_testing::Mac;

in_addr Addr(const char* dotted) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1) << dotted;
  return a;
}

std::string Text(in_addr a) { return Dotted(reinterpret_cast<const uint8_t*>(&a)); }

// A failure the kernel reports in its netlink answer. qemu-user hands that number to
// the target untranslated (the host's numbering): there only the failure is checked.
void ExpectKernelError(int rc, int want, const char* what) {
#ifdef KOLVSYS_TEST_EMULATED
  EXPECT_LT(rc, 0) << what;
  (void)want;
#else
  EXPECT_EQ(rc, want) << what;
#endif
}

std::string Addrs(const char* dev) {
  return kolvtest::ShOut(std::string("ip -4 -o addr show dev ") + dev + " | awk '{print $4}'");
}

class NetIfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KOLV_REQUIRE_SANDBOX();
    ASSERT_EQ(kolvtest::Sh("ip link add va type veth peer name vb && "
                           "ip link set va address 02:11:22:33:44:55"),
              0);
  }
  void TearDown() override {
    if (kolvtest::InSandbox())
      kolvtest::Sh("ip link del va 2>/dev/null; ip link del vc 2>/dev/null");
  }
  // Polls (bounded) until the record's blActive is `want`.
  bool WaitActive(int want) {
    NetCardInfo info;
    for (int i = 0; i < 200; ++i) {
      if (KOLVNetIFGetInfoEx("va", 0, &info) == 0 && info.blActive == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(NetIfTest, ReportsNameAddressAndIPv4Settings) {
  ASSERT_EQ(kolvtest::Sh("ip link set va up && ip link set vb up && "
                         "ip addr add 10.77.0.2/22 dev va && "
                         "ip route add default via 10.77.1.254 dev va"),
            0);
  NetCardInfo info;
  std::memset(&info, 0xa5, sizeof info);
  ASSERT_EQ(KOLVNetIFGetInfoEx("va", 0, &info), 0);
  EXPECT_STREQ(info.szIfname, "va");
  EXPECT_EQ(Mac(info.abHwAddr), "02:11:22:33:44:55");
  EXPECT_EQ(Dotted(info.abIPv4Addr), "10.77.0.2");
  EXPECT_EQ(Dotted(info.abIPv4Netmask), "255.255.252.0");
  EXPECT_EQ(Dotted(info.abIPv4Gateway), "10.77.1.254");
  EXPECT_EQ(info.blManual, 0);  // no configuration: dhcp
  for (uint8_t b : info.abReserved) EXPECT_EQ(b, 0);
}

TEST_F(NetIfTest, NoAddressReadsAsZero) {
  NetCardInfo info;
  ASSERT_EQ(KOLVNetIFGetInfoEx("va", 0, &info), 0);
  EXPECT_EQ(Dotted(info.abIPv4Addr), "0.0.0.0");
  EXPECT_EQ(Dotted(info.abIPv4Netmask), "0.0.0.0");
  EXPECT_EQ(Dotted(info.abIPv4Gateway), "0.0.0.0");
}

TEST_F(NetIfTest, ActiveOnlyWhenUpWithLink) {
  EXPECT_TRUE(WaitActive(0));  // down
  ASSERT_EQ(kolvtest::Sh("ip link set va up"), 0);
  EXPECT_TRUE(WaitActive(0));  // up, but the peer is down: no carrier
  ASSERT_EQ(kolvtest::Sh("ip link set vb up"), 0);
  EXPECT_TRUE(WaitActive(1));
  ASSERT_EQ(kolvtest::Sh("ip link set vb down"), 0);
  EXPECT_TRUE(WaitActive(0));
}

TEST_F(NetIfTest, ManualFromTheConfiguredMethod) {
  const struct {
    const char* conf;
    int manual;
  } cases[] = {{.conf = "va_proto=\"static\"\nva_ipaddr=\"10.0.0.1\"\n", .manual = 1},
               {.conf = "va_proto=\"dhcp\"\n", .manual = 0},
               {.conf = "vb_proto=\"static\"\n", .manual = 0},
               {.conf = "# nothing\n", .manual = 0}};
  for (const auto& c : cases) {
    kolvtest::PutFile("/etc/kolvnet.conf", c.conf);
    NetCardInfo info;
    ASSERT_EQ(KOLVNetIFGetInfoEx("va", 0, &info), 0);
    EXPECT_EQ(info.blManual, c.manual) << c.conf;
  }
}

TEST_F(NetIfTest, RefusesUnknownOrBadNames) {
  NetCardInfo info;
  const char* names[] = {"nosuch0", "", "abcdefghijklmnop", "a/b", "va b"};
  for (const char* name : names) {
    errno = 0;
    EXPECT_EQ(KOLVNetIFGetInfoEx(name, 0, &info), -1) << name;
  }
  errno = 0;
  EXPECT_EQ(KOLVNetIFGetInfoEx("nosuch0", 0, &info), -1);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_EQ(KOLVNetIFGetInfoEx(nullptr, 0, &info), -1);
  EXPECT_EQ(KOLVNetIFGetInfoEx("va", 0, nullptr), -1);
  EXPECT_EQ(KOLVNetIFGetInfoEx("va", 1, &info), -1);
  // 15 bytes is the longest name the kernel takes.
  ASSERT_EQ(kolvtest::Sh("ip link add abcdefghijklmno type veth peer name vc"), 0);
  EXPECT_EQ(KOLVNetIFGetInfoEx("abcdefghijklmno", 0, &info), 0);
  EXPECT_STREQ(info.szIfname, "abcdefghijklmno");
}

TEST_F(NetIfTest, SetsAndClearsStaticSettings) {
  ASSERT_EQ(kolvtest::Sh("ip link set va up && ip link set vb up"), 0);
  in_addr a, m, g;
  inet_pton(AF_INET, "192.168.5.9", &a);
  inet_pton(AF_INET, "255.255.255.0", &m);
  inet_pton(AF_INET, "192.168.5.1", &g);
  ASSERT_EQ(kolvsys::SetIPv4("va", a, m, g), 0);
  NetCardInfo info;
  ASSERT_EQ(KOLVNetIFGetInfoEx("va", 0, &info), 0);
  EXPECT_EQ(Dotted(info.abIPv4Addr), "192.168.5.9");
  EXPECT_EQ(Dotted(info.abIPv4Netmask), "255.255.255.0");
  EXPECT_EQ(Dotted(info.abIPv4Gateway), "192.168.5.1");
  // Again with another gateway: the default route is replaced, not added.
  inet_pton(AF_INET, "192.168.5.2", &g);
  ASSERT_EQ(kolvsys::SetIPv4("va", a, m, g), 0);
  EXPECT_EQ(kolvtest::Sh("test \"$(ip route show default | wc -l)\" = 1"), 0);
  ASSERT_EQ(kolvtest::Sh("ip addr add 192.168.5.10/24 dev va && ip addr add 10.1.1.1/8 dev va"), 0);
  ASSERT_EQ(kolvsys::ClearIPv4("va"), 0);
  EXPECT_EQ(kolvtest::Sh("ip -4 addr show dev va | grep -q inet"), 1) << "an address is left";
  ASSERT_EQ(KOLVNetIFGetInfoEx("va", 0, &info), 0);
  EXPECT_EQ(Dotted(info.abIPv4Addr), "0.0.0.0");
  EXPECT_EQ(Dotted(info.abIPv4Gateway), "0.0.0.0");
  EXPECT_EQ(kolvsys::ClearIPv4("va"), 0);  // nothing left to clear
}

}  // namespace

namespace {

TEST_F(NetIfTest, ReplaceIPv4KeepsTheSameAddressAndReplacesAnother) {
  ASSERT_EQ(kolvtest::Sh("ip link set va up && ip addr add 10.2.0.5/16 dev va && "
                         "ip addr add 10.3.0.5/24 dev va label va:1"),
            0);
  // Already there (as any of its addresses): nothing changes.
  ASSERT_EQ(kolvsys::ReplaceIPv4("va", Addr("10.3.0.5"), 24), 0);
  EXPECT_EQ(Addrs("va"), "10.2.0.5/16\n10.3.0.5/24\n");
  // Same address, another prefix: a different address.
  ASSERT_EQ(kolvsys::ReplaceIPv4("va", Addr("10.2.0.5"), 24), 0);
  EXPECT_EQ(Addrs("va"), "10.2.0.5/24\n");
  EXPECT_EQ(kolvtest::ShOut("ip -4 -o addr show dev va | grep -o 'brd [0-9.]*'"),
            "brd 10.2.0.255\n");
  ASSERT_EQ(kolvsys::ReplaceIPv4("va", Addr("192.168.9.1"), 32), 0);
  EXPECT_EQ(Addrs("va"), "192.168.9.1/32\n");
  std::vector<kolvsys::IPv4Address> addrs;
  ASSERT_EQ(kolvsys::GetIPv4Addresses("va", &addrs), 0);
  ASSERT_EQ(addrs.size(), 1u);
  EXPECT_EQ(Text(addrs[0].addr), "192.168.9.1");
  EXPECT_EQ(addrs[0].prefix, 32);
}

TEST_F(NetIfTest, DefaultRoutesAreReplacedOnTheirInterfaceOnly) {
  // A second pair whose default route must survive everything done to va.
  ASSERT_EQ(kolvtest::Sh("ip link add vc type veth peer name vd && "
                         "ip link set va up && ip link set vb up && ip link set vc up && "
                         "ip link set vd up && ip addr add 10.4.0.2/24 dev va && "
                         "ip addr add 10.5.0.2/24 dev vc && "
                         "ip route add default via 10.5.0.1 dev vc"),
            0);
  EXPECT_EQ(Text(kolvsys::DefaultGateway("va")), "0.0.0.0") << "the route of vc was taken for va's";
  ASSERT_EQ(kolvsys::SetDefaultRoutes("va", {Addr("10.4.0.1"), Addr("10.4.0.254")}), 0);
  EXPECT_EQ(kolvtest::ShOut("ip route show default dev va"),
            "default via 10.4.0.1 \ndefault via 10.4.0.254 metric 1 \n");
  EXPECT_EQ(Text(kolvsys::DefaultGateway("va")), "10.4.0.1");
  // Replaced: the same first route stays, the second changes.
  ASSERT_EQ(kolvsys::SetDefaultRoutes("va", {Addr("10.4.0.1"), Addr("10.4.0.253")}), 0);
  EXPECT_EQ(kolvtest::ShOut("ip route show default dev va"),
            "default via 10.4.0.1 \ndefault via 10.4.0.253 metric 1 \n");
  // A gateway the interface cannot reach fails; the one it can reach is set.
  ExpectKernelError(kolvsys::SetDefaultRoutes("va", {Addr("192.0.2.1"), Addr("10.4.0.9")}),
                    -ENETUNREACH, "unreachable gateway");
  EXPECT_EQ(kolvtest::ShOut("ip route show default dev va"), "default via 10.4.0.9 metric 1 \n");
  ASSERT_EQ(kolvsys::SetDefaultRoutes("va", {}), 0);
  EXPECT_EQ(kolvtest::ShOut("ip route show default dev va"), "");
  EXPECT_EQ(Text(kolvsys::DefaultGateway("vc")), "10.5.0.1");
  EXPECT_EQ(kolvtest::ShOut("ip route show default"), "default via 10.5.0.1 dev vc \n");
  ASSERT_EQ(kolvsys::ClearIPv4("va"), 0);
  EXPECT_EQ(kolvtest::ShOut("ip route show default"), "default via 10.5.0.1 dev vc \n");
  EXPECT_EQ(Addrs("vc"), "10.5.0.2/24\n");
}

TEST_F(NetIfTest, SetLinkUpSetsTheFlag) {
  kolvsys::LinkState st;
  ASSERT_EQ(kolvsys::SetLinkUp("va", true), 0);
  ASSERT_EQ(kolvsys::GetLinkState("va", &st), 0);
  EXPECT_TRUE(st.admin_up);
  ASSERT_EQ(kolvsys::SetLinkUp("va", true), 0);  // already up
  ASSERT_EQ(kolvsys::SetLinkUp("va", false), 0);
  ASSERT_EQ(kolvsys::GetLinkState("va", &st), 0);
  EXPECT_FALSE(st.admin_up);
  EXPECT_EQ(Mac(st.hwaddr), "02:11:22:33:44:55");
}

TEST_F(NetIfTest, FailuresAreTheKernelsErrno) {
  ASSERT_EQ(kolvtest::Sh("ip link set vb up"), 0);
  const in_addr a = Addr("10.9.0.2"), m = Addr("255.255.255.0"), gw = Addr("10.9.0.1");
  const struct {
    const char* name;
    std::function<int()> call;
    int rc;
    bool from_kernel = false;  // in the kernel's netlink answer
  } cases[] = {
      {.name = "SetIPv4NoSuchInterface",
       .call = [&] { return kolvsys::SetIPv4("nosuch0", a, m, gw); },
       .rc = -ENODEV},
      {.name = "ClearIPv4NoSuchInterface",
       .call = [] { return kolvsys::ClearIPv4("nosuch0"); },
       .rc = -ENODEV},
      {.name = "SetLinkUpNoSuchInterface",
       .call = [] { return kolvsys::SetLinkUp("nosuch0", true); },
       .rc = -ENODEV},
      {.name = "ReplaceNoSuchInterface",
       .call = [&] { return kolvsys::ReplaceIPv4("nosuch0", a, 24); },
       .rc = -ENODEV},
      {.name = "RoutesNoSuchInterface",
       .call = [&] { return kolvsys::SetDefaultRoutes("nosuch0", {gw}); },
       .rc = -ENODEV},
      {.name = "LinkStateNoSuchInterface",
       .call =
           [] {
             kolvsys::LinkState st;
             return kolvsys::GetLinkState("nosuch0", &st);
           },
       .rc = -ENODEV},
      {.name = "BadName", .call = [&] { return kolvsys::SetIPv4("a/b", a, m, gw); }, .rc = -EINVAL},
      {.name = "LongName",
       .call = [] { return kolvsys::SetLinkUp("abcdefghijklmnop", true); },
       .rc = -EINVAL},
      {.name = "MaskNotAPrefix",
       .call = [&] { return kolvsys::SetIPv4("va", a, Addr("255.0.255.0"), gw); },
       .rc = -EINVAL},
      {.name = "PrefixTooLong",
       .call = [&] { return kolvsys::ReplaceIPv4("va", a, 33); },
       .rc = -EINVAL},
      // va is down: its subnet has no route, the gateway cannot be reached.
      {.name = "GatewayUnreachable",
       .call = [&] { return kolvsys::SetIPv4("va", a, m, gw); },
       .rc = -ENETUNREACH,
       .from_kernel = true},
  };
  for (const auto& c : cases) {
    if (c.from_kernel)
      ExpectKernelError(c.call(), c.rc, c.name);
    else
      EXPECT_EQ(c.call(), c.rc) << c.name;
  }
  EXPECT_EQ(Addrs("va"), "10.9.0.2/24\n") << "the address is set before the route";
}

}  // namespace
