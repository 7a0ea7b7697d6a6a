// KOLVNetIFGetInfoEx against the kernel: a veth pair in the test's own namespace.
#include "netif.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "kolv_sys.h"
#include "netif_testing.h"
#include "sandbox.h"

namespace {

using kolvsys_testing::Dotted;
using kolvsys_testing::Mac;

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
  } cases[] = {{"va_proto=\"static\"\nva_ipaddr=\"10.0.0.1\"\n", 1},
               {"va_proto=\"dhcp\"\n", 0},
               {"vb_proto=\"static\"\n", 0},
               {"# nothing\n", 0}};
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
