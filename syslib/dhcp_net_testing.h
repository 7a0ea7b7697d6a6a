// SPDX-License-Identifier: Apache-2.0
// The fixture of the tests against the kernel, busybox udhcpc and dnsmasq: the veth pair
// "wan" (02:00:00:00:00:01) and "isp", whose end lives in the namespace of a forked child
// running dnsmasq (the "ISP"), which serves only the two known MACs below.
#ifndef KOLV_SYSLIB_DHCP_NET_TESTING_H_
#define KOLV_SYSLIB_DHCP_NET_TESTING_H_

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "dhcp_server.h"
#include "kolv_sys.h"
#include "netif_testing.h"
#include "sandbox.h"
#include "services.h"

namespace kolvsys_testing {

inline const char* const kDnsmasq = kolvtest::DhcpServer::kDnsmasq;
inline const char kBusybox[] = "/bin/busybox";
inline const char kRunDir[] = "/run/kolvsys";
inline const std::string kHostsFile = "/run/isp.hosts";  // dnsmasq re-reads it on SIGHUP
inline const uint8_t kServedA[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};  // gets 10.99.0.51
inline const uint8_t kServedB[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};  // gets 10.99.0.52
inline const uint8_t kUnknown[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};  // ignored

// A file in the run folder (a tmpfs of this test already).
inline void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << content; }
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

using kolvtest::ReadFile;
using kolvtest::WaitFor;

inline NetCardInfo Info(const char* ifname) {
  NetCardInfo info;
  std::memset(&info, 0, sizeof info);
  EXPECT_EQ(KOLVNetIFGetInfoEx(ifname, 0, &info), 0) << ifname;
  return info;
}

inline std::string Address(const char* ifname) { return Dotted(Info(ifname).abIPv4Addr); }

// True once the script has applied the lease of `ip` completely: address, default route
// and the lease file, which it writes last.
inline bool Leased(const std::string& ip) {
  char lease_ip[32] = "";
  ORVACFileGetKeyValue("/run/kolvsys/lease.wan", "ip", lease_ip, sizeof lease_ip, 0);
  const NetCardInfo info = Info("wan");
  return lease_ip == ip && Dotted(info.abIPv4Addr) == ip &&
         Dotted(info.abIPv4Gateway) == "10.99.0.1";
}

inline std::string Link(const std::string& path) {
  char buf[256];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// True when `pid` is gone or a zombie (its new parent may reap it later).
inline bool Ended(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z' ||
         stat[paren + 2] == 'X';
}

// DHCP clients (argv[0] "udhcpc") running in this test's network namespace. A child
// that a client forks to run its event script is "udhcpc" too until it execs: one whose
// parent is such a client is not counted.
inline int ClientsInThisNamespace() {
  const std::string ns = Link("/proc/self/ns/net");
  const auto is_client = [&ns](const std::string& dir) {
    const std::string cmd = ReadFile(dir + "/cmdline");
    return cmd.compare(0, 7, std::string("udhcpc\0", 7)) == 0 && Link(dir + "/ns/net") == ns;
  };
  const auto parent = [](const std::string& dir) {
    const std::string stat = ReadFile(dir + "/stat");
    const size_t paren = stat.rfind(')');
    return paren == std::string::npos ? std::string()
                                      : std::to_string(std::atol(stat.c_str() + paren + 4));
  };
  int count = 0;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  while (struct dirent* e = proc ? readdir(proc.get()) : nullptr) {
    const std::string dir = std::string("/proc/") + e->d_name;
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    if (is_client(dir) && !is_client("/proc/" + parent(dir))) ++count;
  }
  return count;
}

class DhcpNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KOLV_REQUIRE_SANDBOX();
    if (access(kDnsmasq, X_OK) != 0 || access(kBusybox, X_OK) != 0)
      GTEST_SKIP() << "needs " << kDnsmasq << " and " << kBusybox << " (dnsmasq-base, busybox)";
    kolvtest::MakeWritable("/run", true);
    std::filesystem::remove_all(kRunDir);  // an earlier test's leases and pid files
    WriteConf();
    ASSERT_EQ(kolvtest::Sh("ip link add wan type veth peer name isp && "
                           "ip link set wan address 02:00:00:00:00:01"),
              0);
    StartIsp();
  }

  void TearDown() override {
    if (!kolvtest::InSandbox()) return;
    if (isp_.pid() > 0) {
      // The clients background themselves: stop them, or they outlive the test.
      kolvsys::NetDown("wan");
      isp_.Stop();
    }
    // Deleting this end removes the pair at once; the end in the ended ISP namespace
    // would take it along only later, when the kernel cleans up that namespace.
    kolvtest::Sh("ip link del wan 2>/dev/null");
  }

  // /etc/kolvnet.conf: the test's defaults, with `changes` replacing or adding keys.
  void WriteConf(const std::map<std::string, std::string>& changes = {}) {
    std::map<std::string, std::string> keys = conf_;
    for (const auto& kv : changes) keys[kv.first] = kv.second;
    std::string text = "# test network\n";
    for (const auto& kv : keys) text += kv.first + "=\"" + kv.second + "\"\n";
    kolvtest::PutFile("/etc/kolvnet.conf", text);
  }

  // The ISP: a namespace of its own holding "isp" and running dnsmasq.
  void StartIsp() {
    mkdir(kRunDir, 0755);
    WriteFile(kHostsFile, "02:00:00:00:00:01,10.99.0.51\n02:00:00:00:00:02,10.99.0.52\n");
    const std::string why =
        isp_.Start({"isp", "10.99.0.1/24", "10.99.0.50,10.99.0.99,255.255.255.0,10m", kHostsFile,
                    std::string(kRunDir) + "/isp.leases", isp_log_});
    ASSERT_EQ(why, "");
  }

  void BringWanUp() {
    ASSERT_EQ(kolvtest::Sh("ip link set wan up"), 0);
    ASSERT_TRUE(WaitFor([] { return Info("wan").blActive == 1; }, 3000)) << "no carrier on wan";
  }

  // The configuration's defaults; a fixture may add its own before SetUp.
  std::map<std::string, std::string> conf_ = {
      {"wan_proto", "dhcp"},
      {"dhcp_client", kBusybox},
      {"dhcp_script", KOLVSYS_TEST_SCRIPT},
      {"run_dir", kRunDir},
      {"dhcp_probe_timeout_ms", "2000"},
  };
  std::string isp_log_;  // not empty: the ISP logs every DHCP packet there
  kolvtest::DhcpServer isp_;
};

}  // namespace kolvsys_testing

#endif  // KOLV_SYSLIB_DHCP_NET_TESTING_H_
