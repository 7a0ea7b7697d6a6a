// SPDX-License-Identifier: Apache-2.0
// The real module (libwebapi-MacClone.so, with the real libkolvsys) behind the host,
// over HTTP, inside the test's own sandbox: a veth interface eth0 of its own, the
// factory MAC file, /etc/kolvinfo.conf and /sbin/arp as fixtures at their real paths.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "dhcp_server.h"
#include "sandbox.h"
#include "test_support.h"

namespace {

using ::testing::HasSubstr;

const char kApi[] = R"("api":"KOLV.Core.Network.MACClone","version":1,)";
const char kRedirect[] =
    R"({"success":true,"data":{"auth_key":"","ip_list":[],"port":"","redirect":true,"secure":false}})";

std::string Body(const std::string& method, const std::string& params) {
  return std::string("{") + kApi + R"("method":")" + method + R"(","params":)" + params + "}";
}

using kolvtest::ReadFile;
using kolvtest::WaitFor;

class MacCloneE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KOLV_REQUIRE_SANDBOX();
    kolvtest::PutFile("/etc/kolvinfo.conf", "# appliance settings\nhostname=\"router\"\n");
    kolvtest::MakeWritable("/proc/sys/kernel", true);
    kolvtest::PutFile("/proc/sys/kernel/kolv_mac_address1", "021122334455\n");
    kolvtest::PutFile("/sbin/arp",
                      "#!/bin/sh\n"
                      "[ \"$1\" = -nD ] && [ \"$2\" = 127.0.0.1 ] || { echo \"No match found in 1 "
                      "entries\"; exit 1; }\n"
                      "echo '? (127.0.0.1) at 0a:92:3F:f8:a5:e6 [ether]  on lo'\n",
                      0755);
    ASSERT_EQ(kolvtest::Sh("ip link add eth0 type veth peer name eth9 && "
                           "ip link set eth0 address 02:11:22:33:44:55"),
              0);
    ASSERT_EQ(symlink(KOLV_MACCLONE_MODULE, (modules_.path() + "/libwebapi-MacClone.so").c_str()),
              0);
    // Under the sanitizers the host's exit status also says that no handler leaked.
    ASSERT_TRUE(host_.Start({"--modules", modules_.path()})) << host_.log();
  }
  void TearDown() override {
    if (!kolvtest::InSandbox()) return;
    const int status = host_.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << host_.log();
  }
  std::string Call(const std::string& method, const std::string& params) {
    kolvtest::HttpResponse r = kolvtest::Post(host_.port(), Body(method, params));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  }

  kolvtest::TempDir modules_;
  kolvtest::HostProcess host_;
};

TEST_F(MacCloneE2eTest, GetReportsTheStoredSetting) {
  EXPECT_EQ(Call("get", R"({"ifname":"eth0"})"),
            R"({"success":true,"data":{"enabled":false,"ifname":"eth0","mac":""}})");
  kolvtest::PutFile("/etc/kolvinfo.conf", "macclone_eth0=\"02AABBCCDDEE\"\n");
  EXPECT_EQ(Call("get", R"({"ifname":"eth0"})"),
            R"({"success":true,"data":{"enabled":true,"ifname":"eth0","mac":"02AABBCCDDEE"}})");
  EXPECT_EQ(Call("get", "{}"), R"({"success":false,"error":{"code":4302,"detail":"ifname"}})");
  EXPECT_EQ(Call("get", R"({"ifname":"eth0.2"})"),
            R"({"success":false,"error":{"code":4300,"detail":null}})");
}

// eth0 is down: the setting applies at once, within the call.
TEST_F(MacCloneE2eTest, SetClonesAndRestoresTheFactoryAddress) {
  EXPECT_EQ(Call("set", R"({"ifname":"eth0","enabled":true,"mac":"02aabbccddee"})"), kRedirect);
  EXPECT_EQ(ReadFile("/sys/class/net/eth0/address"), "02:aa:bb:cc:dd:ee\n");
  EXPECT_THAT(ReadFile("/etc/kolvinfo.conf"), HasSubstr("macclone_eth0=\"02aabbccddee\""));
  EXPECT_THAT(ReadFile("/etc/kolvinfo.conf"), HasSubstr("hostname=\"router\""));
  EXPECT_EQ(Call("get", R"({"ifname":"eth0"})"),
            R"({"success":true,"data":{"enabled":true,"ifname":"eth0","mac":"02aabbccddee"}})");
  // The same setting again changes nothing: success with a null payload.
  EXPECT_EQ(Call("set", R"({"ifname":"eth0","enabled":true,"mac":"02aabbccddee"})"),
            R"({"success":true,"data":null})");

  EXPECT_EQ(Call("set", R"({"ifname":"eth0","enabled":false})"), kRedirect);
  EXPECT_EQ(ReadFile("/sys/class/net/eth0/address"), "02:11:22:33:44:55\n");
  EXPECT_EQ(Call("get", R"({"ifname":"eth0"})"),
            R"({"success":true,"data":{"enabled":false,"ifname":"eth0","mac":""}})");
}

TEST_F(MacCloneE2eTest, SetRefusesBadRequests) {
  const struct {
    const char* params;
    const char* answer;
  } kCases[] = {
      {.params = R"({"enabled":true,"mac":"02aabbccddee"})",
       .answer = R"({"success":false,"error":{"code":4302,"detail":"ifname"}})"},
      {.params = R"({"ifname":"eth0","enabled":"yes"})",
       .answer = R"({"success":false,"error":{"code":4302,"detail":"enabled"}})"},
      {.params = R"({"ifname":"eth0","enabled":true})",
       .answer = R"({"success":false,"error":{"code":4302,"detail":null}})"},
      {.params = R"({"ifname":"eth0.7","enabled":false})",
       .answer = R"({"success":false,"error":{"code":4300,"detail":null}})"},
      {.params = R"({"ifname":"eth5","enabled":false})",
       .answer = R"({"success":false,"error":{"code":4300,"detail":null}})"},
  };
  for (const auto& c : kCases) EXPECT_EQ(Call("set", c.params), c.answer) << c.params;
  EXPECT_EQ(ReadFile("/sys/class/net/eth0/address"), "02:11:22:33:44:55\n");
  EXPECT_THAT(ReadFile("/etc/kolvinfo.conf"), ::testing::Not(HasSubstr("macclone_")));
}

TEST_F(MacCloneE2eTest, GetRemoteMacAddressLooksUpThePeer) {
  EXPECT_EQ(Call("getRemoteMACAddress", "{}"), R"({"success":true,"data":{"mac":"0a923Ff8a5e6"}})");
}

// eth0 up and on DHCP, wired to an ISP namespace whose dnsmasq serves only
// 02:00:00:00:00:02: a set to that address is probed, answered, and then switched by
// the callback after the answer has gone; a set to any other address is refused.
class MacCloneDhcpTest : public MacCloneE2eTest {
 protected:
  static constexpr const char* kDnsmasq = kolvtest::DhcpServer::kDnsmasq;
  static constexpr const char* kBusybox = "/bin/busybox";

  void SetUp() override {
    KOLV_REQUIRE_SANDBOX();
    if (access(kDnsmasq, X_OK) != 0 || access(kBusybox, X_OK) != 0)
      GTEST_SKIP() << "needs " << kDnsmasq << " and " << kBusybox;
    kolvtest::MakeWritable("/run", true);
    mkdir("/run/kolvsys", 0755);
    kolvtest::PutFile("/etc/kolvnet.conf",
                      "eth0_proto=\"dhcp\"\ndhcp_client=\"/bin/busybox\"\n"
                      "dhcp_script=\"" KOLVSYS_DHCP_SCRIPT
                      "\"\nrun_dir=\"/run/kolvsys\"\n"
                      "dhcp_probe_timeout_ms=\"2000\"\n");
    MacCloneE2eTest::SetUp();
    if (HasFatalFailure()) return;
    StartIsp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(kolvtest::Sh("ip link set eth0 up"), 0);
    ASSERT_TRUE(WaitFor([] { return ReadFile("/sys/class/net/eth0/carrier") == "1\n"; }, 5000));
  }
  void TearDown() override {
    if (!kolvtest::InSandbox() || isp_.pid() <= 0) return;
    MacCloneE2eTest::TearDown();
    kolvtest::Sh(std::string(KOLV_NETCTL) + " down eth0 >/dev/null 2>&1");  // the DHCP client
    isp_.Stop();
  }
  void StartIsp() {
    std::ofstream("/run/kolvsys/isp.hosts") << "02:00:00:00:00:02,10.99.0.52\n";
    ASSERT_EQ(isp_.Start({"eth9", "10.99.0.1/24", "10.99.0.50,10.99.0.99,255.255.255.0,10m",
                          "/run/kolvsys/isp.hosts", "/run/kolvsys/isp.leases"}),
              "");
  }
  kolvtest::DhcpServer isp_;
};

TEST_F(MacCloneDhcpTest, DeferredSwitchRunsAfterTheAnswer) {
  kolvtest::HttpResponse r = kolvtest::Post(
      host_.port(), Body("set", R"({"ifname":"eth0","enabled":true,"mac":"020000000002"})"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kRedirect);
  EXPECT_EQ(r.headers["connection"], "close");  // the answer of a deferred switch
  // The callback: new hardware address, the clone key, a lease for the new address.
  EXPECT_TRUE(WaitFor(
      [] { return ReadFile("/sys/class/net/eth0/address") == "02:00:00:00:00:02\n"; }, 15000))
      << host_.log();
  EXPECT_TRUE(WaitFor(
      [] {
        return ReadFile("/etc/kolvinfo.conf").find("macclone_eth0=\"020000000002\"") !=
               std::string::npos;
      },
      15000));
  EXPECT_TRUE(
      WaitFor([] { return kolvtest::Sh("ip -4 addr show eth0 | grep -q 10.99.0.52") == 0; }, 15000))
      << "no lease for the cloned address";
  EXPECT_EQ(Call("get", R"({"ifname":"eth0"})"),
            R"({"success":true,"data":{"enabled":true,"ifname":"eth0","mac":"020000000002"}})");
}

TEST_F(MacCloneDhcpTest, AddressWithoutAnOfferIsRefused) {
  EXPECT_EQ(Call("set", R"({"ifname":"eth0","enabled":true,"mac":"020000000099"})"),
            R"({"success":false,"error":{"code":4300,"detail":null}})");
  EXPECT_EQ(ReadFile("/sys/class/net/eth0/address"), "02:11:22:33:44:55\n");
  EXPECT_THAT(ReadFile("/etc/kolvinfo.conf"), ::testing::Not(HasSubstr("macclone_")));
}

}  // namespace
