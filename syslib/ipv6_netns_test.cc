// SPDX-License-Identifier: Apache-2.0
// IPv6 against the kernel on a veth pair in the test's own namespace: the DHCPv6
// event applied and recorded, taken back; the identity renewed after a MAC change.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "ipv6.h"
#include "kvfile.h"
#include "netif.h"
#include "sandbox.h"
#include "temp_dir.h"

namespace {

using kolvsys::IPv6Address;

in6_addr Addr6(const char* text) {
  in6_addr a{};
  EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
  return a;
}

bool Has(const std::string& ifname, const char* text, int prefix, IPv6Address* found = nullptr) {
  std::vector<IPv6Address> addrs;
  EXPECT_EQ(kolvsys::GetIPv6Addresses(ifname, &addrs), 0);
  const in6_addr want = Addr6(text);
  for (const IPv6Address& a : addrs)
    if (!std::memcmp(&a.address, &want, sizeof want) && a.prefix == prefix) {
      if (found) *found = a;
      return true;
    }
  return false;
}

class Ipv6NetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KOLV_REQUIRE_SANDBOX();
    ASSERT_EQ(kolvtest::Sh("ip link add va address 02:11:22:33:44:55 type veth peer name vb && "
                           "ip link set vb up && ip link set va up"),
              0);
    run_ = kolvtest::MakeTempDir("ipv6-run");
    ASSERT_FALSE(run_.empty());
  }
  void TearDown() override {
    if (!kolvtest::InSandbox()) return;
    kolvtest::Sh("ip link del va 2>/dev/null");
    if (!run_.empty()) kolvtest::RemoveTree(run_);
  }
  std::string run_;
};

TEST_F(Ipv6NetTest, BoundSetsAndRecordsExpireTakesBack) {
  kolvsys::Lease6 l;
  l.address = "fd00:77::15e";
  l.valid_s = 600;
  l.preferred_s = 300;
  l.t1 = 150;
  l.t2 = 250;
  l.duid = "00:03:00:01:02:11:22:33:44:55";
  ASSERT_EQ(kolvsys::HandleLease6Event("va", "BOUND6", l, run_), 0);
  IPv6Address a;
  ASSERT_TRUE(Has("va", "fd00:77::15e", 128, &a));
#if defined(KOLVSYS_TEST_EMULATED) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  // qemu-user passes an RTM_NEWADDR's IFA_CACHEINFO to the kernel unswapped: the
  // lifetimes it holds are the target's bytes read the host's way.
#else
  EXPECT_GT(a.valid_s, 590u);
  EXPECT_LE(a.valid_s, 600u);
  EXPECT_LE(a.preferred_s, 300u);
#endif
  std::map<std::string, std::string> rec;
  ASSERT_EQ(kolvsys::KvGetAll(run_ + "/lease6.va", &rec), 0);
  EXPECT_EQ(rec["address"], "fd00:77::15e");
  EXPECT_EQ(rec["t1"], "150");
  EXPECT_EQ(rec["t2"], "250");
  EXPECT_EQ(rec["duid"], l.duid);
  EXPECT_EQ(rec["hwaddr"], "021122334455");
  EXPECT_EQ(rec["delegated_prefix"], "");

  // A prefix event keeps the address's keys; a renew to another address drops the old.
  kolvsys::Lease6 pd;
  pd.delegated_prefix = "2001:db8:1::/56";
  ASSERT_EQ(kolvsys::HandleLease6Event("va", "BOUND6", pd, run_), 0);
  kolvsys::Lease6 renew = l;
  renew.address = "fd00:77::160";
  renew.old_address = "fd00:77::15e";
  ASSERT_EQ(kolvsys::HandleLease6Event("va", "RENEW6", renew, run_), 0);
  EXPECT_TRUE(Has("va", "fd00:77::160", 128));
  EXPECT_FALSE(Has("va", "fd00:77::15e", 128));
  rec.clear();
  ASSERT_EQ(kolvsys::KvGetAll(run_ + "/lease6.va", &rec), 0);
  EXPECT_EQ(rec["address"], "fd00:77::160");
  EXPECT_EQ(rec["delegated_prefix"], "2001:db8:1::/56");

  // The client stopped without an event: the recorded address goes with the record.
  ASSERT_EQ(kolvsys::ClearLease6("va", run_), 0);
  EXPECT_FALSE(Has("va", "fd00:77::160", 128));
  EXPECT_NE(access((run_ + "/lease6.va").c_str(), F_OK), 0);

  ASSERT_EQ(kolvsys::HandleLease6Event("va", "BOUND6", l, run_), 0);
  kolvsys::Lease6 gone;
  gone.old_address = "fd00:77::15e";
  ASSERT_EQ(kolvsys::HandleLease6Event("va", "EXPIRE6", gone, run_), 0);
  EXPECT_FALSE(Has("va", "fd00:77::15e", 128));
  EXPECT_NE(access((run_ + "/lease6.va").c_str(), F_OK), 0);
}

TEST_F(Ipv6NetTest, AFailedStepKeepsTheRecord) {
  kolvsys::Lease6 l;
  l.address = "fd00:77::15e";
  l.valid_s = 600;
  l.preferred_s = 600;
  ASSERT_EQ(kolvsys::HandleLease6Event("va", "BOUND6", l, run_), 0);
  ASSERT_EQ(kolvtest::Sh("sysctl -qw net.ipv6.conf.va.disable_ipv6=1"), 0);  // no IPv6 at all
  kolvsys::Lease6 next = l;
  next.address = "fd00:77::170";
  EXPECT_LT(kolvsys::HandleLease6Event("va", "RENEW6", next, run_), 0);
  std::map<std::string, std::string> rec;
  ASSERT_EQ(kolvsys::KvGetAll(run_ + "/lease6.va", &rec), 0);
  EXPECT_EQ(rec["address"], "fd00:77::15e");
  EXPECT_EQ(kolvsys::HandleLease6Event("nosuch0", "BOUND6", l, run_), -ENODEV);
}

TEST_F(Ipv6NetTest, AMacChangeWhileUpRenewsTheLinkLocalAddress) {
  bool flapped = true;
  ASSERT_EQ(kolvsys::RenewIPv6Identity("va", &flapped), 0);
  EXPECT_FALSE(flapped);  // made from its MAC already
  ASSERT_TRUE(Has("va", "fe80::11:22ff:fe33:4455", 64));
  ASSERT_EQ(kolvtest::Sh("ip -6 addr add fd00:77::6b:11:22ff:fe33:4455/64 dev va"), 0);
  ASSERT_EQ(kolvtest::Sh("ip link set va address 02:6b:6f:00:00:a1"), 0);  // while up
  ASSERT_TRUE(Has("va", "fe80::11:22ff:fe33:4455", 64));  // the kernel keeps the old one
  ASSERT_EQ(kolvsys::RenewIPv6Identity("va", &flapped), 0);
  EXPECT_TRUE(flapped);
  EXPECT_TRUE(Has("va", "fe80::6b:6fff:fe00:a1", 64));
  EXPECT_FALSE(Has("va", "fe80::11:22ff:fe33:4455", 64));
  EXPECT_FALSE(Has("va", "fd00:77::6b:11:22ff:fe33:4455", 64));
  kolvsys::LinkState link;
  ASSERT_EQ(kolvsys::GetLinkState("va", &link), 0);
  EXPECT_TRUE(link.admin_up);
  EXPECT_EQ(kolvtest::ShOut("cat /proc/sys/net/ipv6/conf/va/addr_gen_mode"), "0\n");
  EXPECT_EQ(kolvtest::ShOut("cat /proc/sys/net/ipv6/conf/va/accept_ra"), "2\n");
}

}  // namespace
