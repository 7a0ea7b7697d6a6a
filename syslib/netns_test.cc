// SPDX-License-Identifier: Apache-2.0
// The DHCP probe and the service calls against the kernel, busybox udhcpc and dnsmasq.
//
// The test process is in a network namespace of its own (sandbox.h). A forked child
// makes a second one, the "ISP", gets the peer of the veth pair "wan" and runs dnsmasq
// there; dnsmasq serves only the two known MACs below.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "dhcp_client.h"
#include "dhcp_net_testing.h"
#include "dhcp_server.h"
#include "emulation.h"
#include "kolv_sys.h"
#include "kolv_sys_status.h"
#include "sandbox.h"
#include "services.h"

namespace {

using namespace kolvsys_testing;

// A key of the lease record, "" when not stored.
std::string LeaseKey(const char* key) {
  char value[64] = "";
  ORVACFileGetKeyValue("/run/kolvsys/lease.wan", key, value, sizeof value, 0);
  return value;
}

TEST_F(DhcpNetTest, ProbeGetsTheOfferForAServedAddress) {
  BringWanUp();
  const NetCardInfo before = Info("wan");
  NetCardInfo rec = before;
  std::memcpy(rec.abHwAddr, kServedB, 6);
  ASSERT_EQ(KOLVIGetDHCPTestNetInfo(&rec), 0);
  EXPECT_EQ(Dotted(rec.abIPv4Addr), "10.99.0.52");
  EXPECT_EQ(Dotted(rec.abIPv4Netmask), "255.255.255.0");
  EXPECT_EQ(Dotted(rec.abIPv4Gateway), "10.99.0.1");
  EXPECT_EQ(std::memcmp(rec.abHwAddr, kServedB, 6), 0);
  // The interface itself is as it was.
  const NetCardInfo after = Info("wan");
  EXPECT_EQ(std::memcmp(after.abHwAddr, before.abHwAddr, 6), 0);
  EXPECT_EQ(Dotted(after.abIPv4Addr), "0.0.0.0");
}

TEST_F(DhcpNetTest, ProbeFailsWithinItsBoundForAnIgnoredAddress) {
  WriteConf({{"dhcp_probe_timeout_ms", "600"}});
  BringWanUp();
  NetCardInfo rec = Info("wan");
  std::memcpy(rec.abHwAddr, kUnknown, 6);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(KOLVIGetDHCPTestNetInfo(&rec), -1);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  EXPECT_GE(ms, 550);
  EXPECT_LT(ms, 1600) << "the probe outlived its bound";
  EXPECT_EQ(Dotted(rec.abIPv4Addr), "0.0.0.0");
}

TEST_F(DhcpNetTest, ProbeRefusesBadRecordsAndDownLinks) {
  NetCardInfo rec = Info("wan");
  std::memcpy(rec.abHwAddr, kServedA, 6);
  EXPECT_EQ(KOLVIGetDHCPTestNetInfo(&rec), -1) << "wan is down";
  std::memset(rec.szIfname, 'x', sizeof rec.szIfname);  // not terminated
  EXPECT_EQ(KOLVIGetDHCPTestNetInfo(&rec), -1);
  std::strcpy(rec.szIfname, "nosuch0");
  EXPECT_EQ(KOLVIGetDHCPTestNetInfo(&rec), -1);
  EXPECT_EQ(KOLVIGetDHCPTestNetInfo(nullptr), -1);
}

TEST_F(DhcpNetTest, HardwareAddressChangeAndServiceCallsTakeTheNewLease) {
  ASSERT_EQ(kolvsys::NetUp("wan"), 0);
  ASSERT_TRUE(WaitFor([] { return Leased("10.99.0.51"); }, 10000)) << Address("wan");
  EXPECT_EQ(LeaseKey("hwaddr"), "020000000001");
  const pid_t first = kolvsys::RunningClient(kRunDir, "wan");
  ASSERT_GT(first, 0);

  // The module's deferred switch, call by call.
  NetCardInfo rec = Info("wan");
  std::memcpy(rec.abHwAddr, kServedB, 6);
  ASSERT_EQ(KOLVIGetDHCPTestNetInfo(&rec), 0);
  EXPECT_EQ(Dotted(rec.abIPv4Addr), "10.99.0.52");
  EXPECT_EQ(Address("wan"), "10.99.0.51") << "the probe changed the interface";

  EXPECT_EQ(ORVAServiceStopBeforeIPChange(), 0);
  EXPECT_EQ(kolvsys::RunningClient(kRunDir, "wan"), 0);
  EXPECT_TRUE(Ended(first)) << "the old client still runs";
  EXPECT_EQ(Address("wan"), "0.0.0.0") << "the released lease was not removed";

  ASSERT_EQ(ORVACExec("/sbin/ifconfig", "wan", "hw", "ether", "020000000002"), 0);
  ASSERT_EQ(KOLVNetSetCard1(&rec, 0), 0);
  NetServiceOptions opts{};
  opts.dwFlags |= 1;
  EXPECT_EQ(ORVANetService(KOLV_NETSERVICE_ALL, KOLV_NETSERVICE_RESTART, &opts), 0);

  ASSERT_TRUE(WaitFor([] { return Leased("10.99.0.52"); }, 10000)) << Address("wan");
  EXPECT_EQ(LeaseKey("hwaddr"), "020000000002") << "the lease of the new address";
  EXPECT_GT(kolvsys::RunningClient(kRunDir, "wan"), 0);
  // One client per interface: a restart with the client running starts none.
  const pid_t client = kolvsys::RunningClient(kRunDir, "wan");
  EXPECT_EQ(ORVANetService(KOLV_NETSERVICE_ALL, KOLV_NETSERVICE_RESTART, &opts), 0);
  EXPECT_EQ(kolvsys::RunningClient(kRunDir, "wan"), client);
  EXPECT_EQ(ClientsInThisNamespace(), 1);
}

TEST_F(DhcpNetTest, StatusShowsTheLeaseTheClientGot) {
  const long long before = time(nullptr);
  ASSERT_EQ(kolvsys::NetUp("wan"), 0);
  ASSERT_TRUE(WaitFor([] { return Leased("10.99.0.51"); }, 10000)) << Address("wan");
  KOLVNetIFStatus st;
  ASSERT_EQ(KOLVNetIFGetStatus("wan", 0, &st), 0);
  EXPECT_EQ(st.blAdminUp, 1);
  EXPECT_EQ(st.blCarrier, 1);
  EXPECT_EQ(Dotted(st.abIPv4Addr), "10.99.0.51");
  EXPECT_EQ(st.bIPv4Prefix, 24);
  EXPECT_EQ(Dotted(st.abIPv4Gateway), "10.99.0.1");
  ASSERT_EQ(st.blLease, 1);
  EXPECT_EQ(Dotted(st.abLeaseAddr), "10.99.0.51");
  EXPECT_EQ(Dotted(st.abLeaseServer), "10.99.0.1");
  EXPECT_EQ(st.dwLeaseSeconds, 600u);
  EXPECT_GE(st.llLeaseObtained, before);
  EXPECT_LE(st.llLeaseObtained, static_cast<long long>(time(nullptr)));
  EXPECT_EQ(st.llLeaseExpires, st.llLeaseObtained + 600);
  // Released: no lease any more.
  ASSERT_EQ(kolvsys::NetDown("wan"), 0);
  ASSERT_EQ(KOLVNetIFGetStatus("wan", 0, &st), 0);
  EXPECT_EQ(st.blLease, 0);
  EXPECT_EQ(st.blAdminUp, 0);
}

TEST_F(DhcpNetTest, UpReturnsAtOnceAndTheClientAsksUntilServed) {
  ASSERT_EQ(kolvtest::Sh("ip link set wan address 02:00:00:00:00:99"), 0);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(kolvsys::NetUp("wan"), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2))
      << "up waited for a lease";
  EXPECT_GT(kolvsys::RunningClient(kRunDir, "wan"), 0);
  EXPECT_EQ(Address("wan"), "0.0.0.0");
  // The provider registers the address: the running client gets its lease.
  { std::ofstream(kHostsFile, std::ios::app) << "02:00:00:00:00:99,10.99.0.59\n"; }
  ASSERT_TRUE(isp_.Reload());
  EXPECT_TRUE(WaitFor([] { return Leased("10.99.0.59"); }, 15000)) << Address("wan");
}

TEST_F(DhcpNetTest, NetServiceRestartsStoppedClientsAndRunsServicesRestart) {
  WriteConf({{"services_restart", "/run/kolvsys/restart.sh"}});
  WriteFile("/run/kolvsys/restart.sh", "#!/bin/sh\necho ran >> /run/kolvsys/restarted\n", 0755);
  ASSERT_EQ(kolvsys::NetUp("wan"), 0);
  ASSERT_TRUE(WaitFor([] { return Leased("10.99.0.51"); }, 10000));
  EXPECT_EQ(ORVAServiceStopBeforeIPChange(), 0);
  EXPECT_EQ(kolvsys::RunningClient(kRunDir, "wan"), 0);
  EXPECT_EQ(ORVANetService(KOLV_NETSERVICE_ALL, KOLV_NETSERVICE_RESTART, nullptr), 0);
  EXPECT_GT(kolvsys::RunningClient(kRunDir, "wan"), 0);
  EXPECT_TRUE(WaitFor([] { return Leased("10.99.0.51"); }, 10000));
  EXPECT_EQ(ReadFile("/run/kolvsys/restarted"), "ran\n");
  // A failing services_restart is a failure; so is a missing one.
  WriteFile("/run/kolvsys/restart.sh", "#!/bin/sh\nexit 3\n", 0755);
  EXPECT_EQ(ORVANetService(KOLV_NETSERVICE_ALL, KOLV_NETSERVICE_RESTART, nullptr), -1);
  unlink("/run/kolvsys/restart.sh");
  EXPECT_EQ(ORVANetService(KOLV_NETSERVICE_ALL, KOLV_NETSERVICE_RESTART, nullptr), -1);
  // Unknown selectors are refused.
  EXPECT_EQ(ORVANetService(0x100000, KOLV_NETSERVICE_RESTART, nullptr), -1);
  EXPECT_EQ(ORVANetService(KOLV_NETSERVICE_ALL, 2, nullptr), -1);
}

TEST_F(DhcpNetTest, StopLeavesAForeignProcessAlone) {
  // A stale pid file whose pid now belongs to another program.
  pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  WriteFile("/run/kolvsys/udhcpc.wan.pid", std::to_string(other) + "\n");
  WriteFile("/run/kolvsys/dhcp.wan", "");
  EXPECT_EQ(kolvsys::RunningClient(kRunDir, "wan"), 0);
  EXPECT_EQ(ORVAServiceStopBeforeIPChange(), 0);
  int status;
  EXPECT_EQ(waitpid(other, &status, WNOHANG), 0) << "killed a process that is not the client";
  kill(other, SIGKILL);
  waitpid(other, &status, 0);
}

TEST_F(DhcpNetTest, StaticInterfaceGetsItsAddressAndNoClient) {
  WriteConf({{"wan_proto", "static"},
             {"wan_ipaddr", "10.99.0.7"},
             {"wan_netmask", "255.255.255.0"},
             {"wan_gateway", "10.99.0.1"}});
  ASSERT_EQ(kolvsys::NetUp("wan"), 0);
  NetCardInfo rec = Info("wan");
  EXPECT_EQ(rec.blManual, 1);
  EXPECT_EQ(Dotted(rec.abIPv4Addr), "10.99.0.7");
  EXPECT_EQ(Dotted(rec.abIPv4Netmask), "255.255.255.0");
  EXPECT_EQ(Dotted(rec.abIPv4Gateway), "10.99.0.1");
  EXPECT_EQ(kolvsys::RunningClient(kRunDir, "wan"), 0);
  // The record's address is what KOLVNetSetCard1 applies.
  inet_pton(AF_INET, "10.99.0.8", rec.abIPv4Addr);
  ASSERT_EQ(KOLVNetSetCard1(&rec, 0), 0);
  EXPECT_EQ(Address("wan"), "10.99.0.8");
  EXPECT_EQ(kolvsys::RunningClient(kRunDir, "wan"), 0);
  EXPECT_EQ(ORVANetService(KOLV_NETSERVICE_ALL, KOLV_NETSERVICE_RESTART, nullptr), 0);
  EXPECT_EQ(kolvsys::RunningClient(kRunDir, "wan"), 0);
  // A record without an address takes the configured one; a bad configuration fails.
  std::memset(rec.abIPv4Addr, 0, 4);
  ASSERT_EQ(KOLVNetSetCard1(&rec, 0), 0);
  EXPECT_EQ(Address("wan"), "10.99.0.7");
  WriteConf(
      {{"wan_proto", "static"}, {"wan_ipaddr", "10.99.0.300"}, {"wan_netmask", "255.255.255.0"}});
  EXPECT_EQ(KOLVNetSetCard1(&rec, 0), -1);
  WriteConf({{"wan_proto", "Static"}});
  EXPECT_EQ(KOLVNetSetCard1(&rec, 0), -1);
  EXPECT_EQ(Address("wan"), "10.99.0.7") << "a refused configuration changed the interface";
  EXPECT_EQ(KOLVNetSetCard1(&rec, 1), -1);
}

TEST_F(DhcpNetTest, SetCardFailsForAMissingInterfaceOrClient) {
  NetCardInfo rec = Info("wan");
  std::strcpy(rec.szIfname, "nosuch0");
  EXPECT_EQ(KOLVNetSetCard1(&rec, 0), -1);
  rec = Info("wan");
  for (const char* client : {"/nonexistent/udhcpc", "/bin/false"}) {  // cannot start; ends at once
    WriteConf({{"dhcp_client", client}});
    EXPECT_EQ(KOLVNetSetCard1(&rec, 0), -1) << client;
    EXPECT_EQ(kolvsys::RunningClient(kRunDir, "wan"), 0);
  }
}

TEST_F(DhcpNetTest, NetctlDrivesTheInterface) {
  const std::string netctl = KOLVSYS_TEST_NETCTL;
  ASSERT_EQ(kolvtest::Sh(netctl + " up wan"), 0);
  ASSERT_TRUE(WaitFor([] { return Leased("10.99.0.51"); }, 10000));
  const std::string out = "/run/kolvsys/netctl.out";
  ASSERT_EQ(kolvtest::Sh(netctl + " info wan > " + out), 0);
  EXPECT_EQ(ReadFile(out),
            "ifname=wan\nmanual=0\nactive=1\nhwaddr=02:00:00:00:00:01\nipaddr=10.99.0.51\n"
            "netmask=255.255.255.0\ngateway=10.99.0.1\n");
  ASSERT_EQ(kolvtest::Sh(netctl + " status wan > " + out), 0);
  const std::string status = ReadFile(out);
  EXPECT_TRUE(std::regex_match(
      status,
      std::regex("ifname=wan\nrole=lan\nproto=dhcp\nup=1\ncarrier=1\n"
                 "hwaddr=02:00:00:00:00:01\nipaddr=10\\.99\\.0\\.51/24\ngateway=10\\.99\\.0\\.1\n"
                 "lease=10\\.99\\.0\\.51 server=10\\.99\\.0\\.1 seconds=600 obtained=[0-9]+ "
                 "expires=[0-9]+\n")))
      << status;
  EXPECT_EQ(kolvtest::Sh(netctl + " status nosuch0 2>/dev/null"), 1);
  ASSERT_EQ(kolvtest::Sh(netctl + " probe wan 02:00:00:00:00:02 > " + out), 0);
  EXPECT_EQ(ReadFile(out), "offer ipaddr=10.99.0.52 netmask=255.255.255.0 gateway=10.99.0.1\n");
  WriteConf({{"dhcp_probe_timeout_ms", "300"}});
  EXPECT_EQ(kolvtest::Sh(netctl + " probe wan 020000000099 > " + out), 1);
  EXPECT_EQ(ReadFile(out), "no offer\n");
  EXPECT_EQ(kolvtest::Sh(netctl + " probe wan 0200000000 2>/dev/null"), 2);
  EXPECT_EQ(kolvtest::Sh(netctl + " info nosuch0 2>/dev/null"), 1);
  EXPECT_EQ(kolvtest::Sh(netctl + " frob wan 2>/dev/null"), 2);
  ASSERT_EQ(kolvtest::Sh(netctl + " down wan"), 0);
  EXPECT_EQ(kolvsys::RunningClient(kRunDir, "wan"), 0);
  EXPECT_EQ(Address("wan"), "0.0.0.0");
  EXPECT_EQ(Info("wan").blActive, 0);
  // Down means down: a restart of the services leaves it alone.
  EXPECT_EQ(ORVANetService(KOLV_NETSERVICE_ALL, KOLV_NETSERVICE_RESTART, nullptr), 0);
  EXPECT_EQ(kolvsys::RunningClient(kRunDir, "wan"), 0);
}

}  // namespace
