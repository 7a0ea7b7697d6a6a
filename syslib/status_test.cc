// SPDX-License-Identifier: Apache-2.0
// The status calls against the kernel: a veth pair in the test's own namespace.
#include "status.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "ipv6.h"
#include "netif_testing.h"
#include "sandbox.h"

namespace {

using kolvsys_testing::Dotted;
using kolvsys_testing::Mac;

class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KOLV_REQUIRE_SANDBOX();
    kolvtest::MakeWritable("/run", true);
    ASSERT_EQ(kolvtest::Sh("ip link add va type veth peer name vb && "
                           "ip link set va address 02:11:22:33:44:55"),
              0);
  }
  void TearDown() override {
    if (kolvtest::InSandbox()) kolvtest::Sh("ip link del va 2>/dev/null");
  }
  KOLVNetIFStatus Status(const char* ifname = "va") {
    KOLVNetIFStatus st;
    std::memset(&st, 0xa5, sizeof st);
    EXPECT_EQ(KOLVNetIFGetStatus(ifname, 0, &st), 0) << ifname << ": " << std::strerror(errno);
    return st;
  }
};

TEST_F(StatusTest, LinkAddressAndSettingsAsTheKernelHasThem) {
  kolvtest::PutFile("/etc/kolvnet.conf",
                    "va_proto=\"dhcp\"\nva_role=\"wan\"\nrun_dir=\"/run/kv\"\n"
                    "dhcp_probe_timeout_ms=\"1500\"\n");
  KOLVNetIFStatus st = Status();
  EXPECT_STREQ(st.szIfname, "va");
  EXPECT_EQ(st.iRole, KOLV_NETIF_ROLE_WAN);
  EXPECT_EQ(st.iProto, KOLV_NETIF_PROTO_DHCP);
  EXPECT_EQ(st.blAdminUp, 0);
  EXPECT_EQ(st.blCarrier, 0);
  EXPECT_EQ(Mac(st.abHwAddr), "02:11:22:33:44:55");
  EXPECT_EQ(Dotted(st.abIPv4Addr), "0.0.0.0");
  EXPECT_EQ(st.bIPv4Prefix, 0);
  EXPECT_EQ(st.blLease, 0);
  EXPECT_EQ(st.llLeaseExpires, 0);
  EXPECT_EQ(st.dwProbeTimeoutMs, 1500u);

  // Up without a carrier: the peer is down.
  ASSERT_EQ(kolvtest::Sh("ip link set va up"), 0);
  st = Status();
  EXPECT_EQ(st.blAdminUp, 1);
  EXPECT_EQ(st.blCarrier, 0);
  ASSERT_EQ(kolvtest::Sh("ip link set vb up && ip addr add 10.77.0.2/22 dev va && "
                         "ip route add default via 10.77.1.254 dev va && "
                         "ip link set va address 02:00:00:00:00:07"),
            0);
  ASSERT_TRUE(kolvtest::WaitFor([this] { return Status().blCarrier == 1; }, 3000));
  st = Status();
  EXPECT_EQ(Mac(st.abHwAddr), "02:00:00:00:00:07");
  EXPECT_EQ(Dotted(st.abIPv4Addr), "10.77.0.2");
  EXPECT_EQ(st.bIPv4Prefix, 22);
  EXPECT_EQ(Dotted(st.abIPv4Gateway), "10.77.1.254");

  // The peer goes down: the carrier goes, the interface stays up.
  ASSERT_EQ(kolvtest::Sh("ip link set vb down"), 0);
  ASSERT_TRUE(kolvtest::WaitFor([this] { return Status().blCarrier == 0; }, 3000));
  EXPECT_EQ(Status().blAdminUp, 1);
}

TEST_F(StatusTest, EachChangeIsSeenByTheNextCallAlsoAfterFork) {
  // The kernel's state comes from a view that events clear: every kind of change, made
  // right after a call, shows in the next one.
  kolvtest::PutFile("/etc/kolvnet.conf", "va_proto=\"static\"\n");
  ASSERT_EQ(kolvtest::Sh("ip link set vb up && ip link set va up && "
                         "ip addr add 10.9.0.2/24 dev va && "
                         "ip route add default via 10.9.0.1 dev va"),
            0);
  const auto view = [this] {
    const KOLVNetIFStatus st = Status();
    return Mac(st.abHwAddr) + " " + Dotted(st.abIPv4Addr) + "/" + std::to_string(st.bIPv4Prefix) +
           " via " + Dotted(st.abIPv4Gateway) + (st.blAdminUp ? " up" : " down");
  };
  ASSERT_EQ(view(), "02:11:22:33:44:55 10.9.0.2/24 via 10.9.0.1 up");
  struct Case {
    const char* change;
    const char* want;
  } cases[] = {
      {"ip route replace default via 10.9.0.3 dev va",
       "02:11:22:33:44:55 10.9.0.2/24 via 10.9.0.3 up"},
      {"ip link set va address 02:00:00:00:00:09", "02:00:00:00:00:09 10.9.0.2/24 via 10.9.0.3 up"},
      // The route goes with the address, an event of its own it has not.
      {"ip addr del 10.9.0.2/24 dev va", "02:00:00:00:00:09 0.0.0.0/0 via 0.0.0.0 up"},
      {"ip addr add 10.9.1.2/25 dev va && ip route add default via 10.9.1.1 dev va",
       "02:00:00:00:00:09 10.9.1.2/25 via 10.9.1.1 up"},
      {"ip route del default via 10.9.1.1 dev va", "02:00:00:00:00:09 10.9.1.2/25 via 0.0.0.0 up"},
      {"ip link set va down", "02:00:00:00:00:09 10.9.1.2/25 via 0.0.0.0 down"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(kolvtest::Sh(c.change), 0) << c.change;
    EXPECT_EQ(view(), c.want) << c.change;
  }

  // A child of fork() has a view of its own: what it reads takes nothing from its
  // parent's, whose next call still sees the change the child made.
  view();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const bool ok = kolvtest::Sh("ip link set va address 02:00:00:00:00:0a") == 0 &&
                    view() == "02:00:00:00:00:0a 10.9.1.2/25 via 0.0.0.0 down";
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child saw its change";
  EXPECT_EQ(view(), "02:00:00:00:00:0a 10.9.1.2/25 via 0.0.0.0 down");
}

// IPv6 is read from the kernel at each call: the kernel announces a new address only
// from a work queue after `ip` returned, so an answer kept until an event came would
// miss it. Each change right after a call, many times, shows in the next call; the
// default router, which the process keeps until an event clears it, likewise.
TEST_F(StatusTest, EachIPv6ChangeIsSeenByTheNextCall) {
  kolvtest::PutFile("/etc/kolvnet.conf", "va_proto=\"dhcp\"\nva_role=\"wan\"\n");
  ASSERT_EQ(kolvtest::Sh("ip link set vb up && ip link set va up"), 0);
  const auto view6 = [] {
    KOLVNetIF6Status st;
    std::memset(&st, 0xa5, sizeof st);
    EXPECT_EQ(KOLVNetIFGetIPv6("va", 0, &st), 0) << std::strerror(errno);
    std::string text;
    char buf[INET6_ADDRSTRLEN];
    for (uint32_t i = 0; i < st.dwAddrCount && i < KOLV_NETIF6_MAX_ADDRS; ++i)
      text += std::string(inet_ntop(AF_INET6, st.aAddrs[i].abAddr, buf, sizeof buf)) + "/" +
              std::to_string(st.aAddrs[i].bPrefix) + " ";
    return text + "via " + inet_ntop(AF_INET6, st.abRouter, buf, sizeof buf);
  };
  ASSERT_EQ(view6(), "via ::");
  // An address of the prefix stays, so that the others come without a route event.
  ASSERT_EQ(kolvtest::Sh("ip -6 addr add fd00:9::ffff/64 dev va nodad"), 0);
  ASSERT_EQ(view6(), "fd00:9::ffff/64 via ::");
  in6_addr a6;
  for (int i = 1; i <= 150; ++i) {
    const std::string a = "fd00:9::" + std::to_string(i);
    // By `ip`, with duplicate address detection (tentative at first) and without, and
    // from this process, whose next call comes at once.
    if (i % 3 == 0) {
      ASSERT_EQ(inet_pton(AF_INET6, a.c_str(), &a6), 1);
      ASSERT_EQ(kolvsys::SetIPv6Address("va", a6, 64, 0xffffffff, 0xffffffff), 0) << a;
    } else {
      ASSERT_EQ(kolvtest::Sh("ip -6 addr add " + a + "/64 dev va" + (i % 3 == 1 ? " nodad" : "")),
                0)
          << a;
    }
    ASSERT_EQ(view6(), a + "/64 fd00:9::ffff/64 via ::") << "round " << i;
    ASSERT_EQ(kolvtest::Sh("ip -6 addr del " + a + "/64 dev va"), 0) << a;
    ASSERT_EQ(view6(), "fd00:9::ffff/64 via ::") << "round " << i;
  }
  ASSERT_EQ(kolvtest::Sh("ip -6 addr del fd00:9::ffff/64 dev va"), 0);
  struct Case {
    const char* change;
    const char* want;
  } cases[] = {
      {"ip -6 addr add fd00:9::2/64 dev va nodad", "fd00:9::2/64 via ::"},
      {"ip -6 route add default via fe80::1 dev va", "fd00:9::2/64 via fe80::1"},
      {"ip -6 route replace default via fe80::2 dev va", "fd00:9::2/64 via fe80::2"},
      {"ip -6 route del default via fe80::2 dev va", "fd00:9::2/64 via ::"},
      {"ip -6 route add default via fe80::3 dev va", "fd00:9::2/64 via fe80::3"},
      // The routes and addresses go with the link, without an event of their own.
      {"ip link set va down", "via ::"},
      {"ip link set va up && ip -6 addr add fd00:9::4/64 dev va nodad && "
       "ip -6 route add default via fe80::4 dev va",
       "fd00:9::4/64 via fe80::4"},
  };
  for (const Case& c : cases) {
    view6();
    ASSERT_EQ(kolvtest::Sh(c.change), 0) << c.change;
    EXPECT_EQ(view6(), c.want) << c.change;
  }
  // A child of fork() reads on sockets of its own; its parent's next call sees the
  // child's change.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const bool ok = kolvtest::Sh("ip -6 route replace default via fe80::5 dev va") == 0 &&
                    view6() == "fd00:9::4/64 via fe80::5";
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child saw its change";
  EXPECT_EQ(view6(), "fd00:9::4/64 via fe80::5");

  // The DUID follows a MAC change; a link made anew under the name (another index) is
  // read anew.
  const auto duid = [] {
    KOLVNetIF6Status st;
    EXPECT_EQ(KOLVNetIFGetIPv6("va", 0, &st), 0) << std::strerror(errno);
    return st.dwDuidLen == 10 ? Mac(st.abDuid + 4) : "none";
  };
  ASSERT_EQ(duid(), "02:11:22:33:44:55");
  ASSERT_EQ(kolvtest::Sh("ip link set va address 02:00:00:00:00:0b"), 0);
  EXPECT_EQ(duid(), "02:00:00:00:00:0b");
  ASSERT_EQ(kolvtest::Sh("ip link del va && ip link add va type veth peer name vb && "
                         "ip link set va address 02:00:00:00:00:0c && ip link set vb up && "
                         "ip link set va up && ip -6 addr add fd00:9::6/64 dev va nodad"),
            0);
  EXPECT_EQ(view6(), "fd00:9::6/64 via ::");
  EXPECT_EQ(duid(), "02:00:00:00:00:0c");
}

TEST_F(StatusTest, TheLeaseRecordOfADhcpInterface) {
  kolvtest::PutFile("/etc/kolvnet.conf", "va_proto=\"dhcp\"\nrun_dir=\"/run/kv\"\n");
  ASSERT_EQ(mkdir("/run/kv", 0755), 0);
  kolvtest::PutFile("/run/kv/lease.va",
                    "ip=\"10.77.0.150\"\nmask=\"24\"\nrouter=\"10.77.0.1\"\ndns=\"\"\n"
                    "lease=\"600\"\nserverid=\"10.77.0.1\"\nobtained=\"1766400000\"\n");
  KOLVNetIFStatus st = Status();
  EXPECT_EQ(st.iRole, KOLV_NETIF_ROLE_LAN) << "no role configured";
  ASSERT_EQ(st.blLease, 1);
  EXPECT_EQ(Dotted(st.abLeaseAddr), "10.77.0.150");
  EXPECT_EQ(Dotted(st.abLeaseServer), "10.77.0.1");
  EXPECT_EQ(st.dwLeaseSeconds, 600u);
  EXPECT_EQ(st.llLeaseObtained, 1766400000);
  EXPECT_EQ(st.llLeaseExpires, 1766400600);

  // A record without its time: the lease, but no times; without an address: none.
  kolvtest::PutFile("/run/kv/lease.va", "ip=\"10.77.0.150\"\nlease=\"600\"\nobtained=\"soon\"\n");
  st = Status();
  EXPECT_EQ(st.blLease, 1);
  EXPECT_EQ(st.llLeaseObtained, 0);
  EXPECT_EQ(st.llLeaseExpires, 0);
  kolvtest::PutFile("/run/kv/lease.va", "ip=\"\"\n");
  EXPECT_EQ(Status().blLease, 0);

  // A static interface has no lease, whatever files lie about.
  kolvtest::PutFile("/run/kv/lease.va", "ip=\"10.77.0.150\"\n");
  kolvtest::PutFile("/etc/kolvnet.conf", "va_proto=\"static\"\nrun_dir=\"/run/kv\"\n");
  st = Status();
  EXPECT_EQ(st.iProto, KOLV_NETIF_PROTO_STATIC);
  EXPECT_EQ(st.blLease, 0);
}

TEST_F(StatusTest, RefusesWhatIsNoInterface) {
  KOLVNetIFStatus st;
  EXPECT_EQ(KOLVNetIFGetStatus("nosuch0", 0, &st), -1);
  EXPECT_EQ(errno, ENODEV);
  for (const char* bad : {"", "a/b", "0123456789abcdef", "../va"}) {
    EXPECT_EQ(KOLVNetIFGetStatus(bad, 0, &st), -1) << bad;
    EXPECT_EQ(errno, EINVAL) << bad;
  }
  EXPECT_EQ(KOLVNetIFGetStatus("va", 1, &st), -1);
  EXPECT_EQ(KOLVNetIFGetStatus("va", 0, nullptr), -1);
}

TEST_F(StatusTest, ListsTheConfiguredInterfaces) {
  struct Case {
    const char* conf;
    std::string want;  // name:role:proto ...
  } cases[] = {
      {"interfaces=\"wan0 lan0 lan1\"\nwan0_role=\"wan\"\nwan0_proto=\"dhcp\"\n"
       "lan0_proto=\"static\"\nlan1_proto=\"pppoe\"\n",
       "wan0:1:0 lan0:0:1 lan1:0:2"},
      // Without a list: every interface with a method, in name order.
      {"eth1_proto=\"static\"\neth0_proto=\"dhcp\"\neth0_role=\"wan\"\n", "eth0:1:0 eth1:0:1"},
      // Names that are no interface names are left out, and so are repeats.
      {"interfaces=\"eth0 a/b eth0 0123456789abcdef eth2\"\n", "eth0:0:0 eth2:0:0"},
      {"interfaces=\"\"\neth0_proto=\"dhcp\"\n", ""},
  };
  for (const Case& c : cases) {
    kolvtest::PutFile("/etc/kolvnet.conf", c.conf);
    KOLVNetIFEntry entries[8];
    const int n = KOLVNetIFList(entries, 8, 0);
    std::string got;
    for (int i = 0; i < n && i < 8; ++i)
      got += (i ? " " : "") + std::string(entries[i].szIfname) + ":" +
             std::to_string(entries[i].iRole) + ":" + std::to_string(entries[i].iProto);
    EXPECT_EQ(got, c.want) << c.conf;
  }
  // The count when the room is short; nothing written past it.
  kolvtest::PutFile("/etc/kolvnet.conf", "interfaces=\"a b c\"\n");
  KOLVNetIFEntry one[2];
  std::memset(one, 0x5a, sizeof one);
  EXPECT_EQ(KOLVNetIFList(one, 1, 0), 3);
  EXPECT_STREQ(one[0].szIfname, "a");
  EXPECT_EQ(static_cast<unsigned char>(one[1].szIfname[0]), 0x5a);
  EXPECT_EQ(KOLVNetIFList(nullptr, 0, 0), 3);
  EXPECT_EQ(KOLVNetIFList(nullptr, 1, 0), -1);
  EXPECT_EQ(KOLVNetIFList(one, 1, 1), -1);
}

}  // namespace
