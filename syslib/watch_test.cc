// SPDX-License-Identifier: Apache-2.0
// kolv-netctl boot and the MAC switch watch against the kernel, busybox udhcpc and
// dnsmasq (dhcp_net_testing.h): the ISP serves 02:00:00:00:00:01 (the factory MAC here)
// and 02:00:00:00:00:02 only, and logs every DHCP packet.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "dhcp_client.h"
#include "dhcp_net_testing.h"
#include "kolv_sys_status.h"
#include "switch_watch.h"
#include "syslog_capture.h"

namespace {

using namespace kolvsys_testing;

const char kFactory[] = "02:00:00:00:00:01";  // served: 10.99.0.51
const char kServed[] = "02:00:00:00:00:02";   // served: 10.99.0.52
const char kRefused[] = "02:00:00:00:00:99";  // not served
const char kStateDir[] = "/run/state";
const std::string kSwitchFile = std::string(kStateDir) + "/switch.wan";
const std::string kSnapshotFile = std::string(kStateDir) + "/preswitch.wan";
const std::string kWatchLog = std::string(kRunDir) + "/watch.wan.log";

struct Ran {
  int status = -1;
  std::string out;  // stdout and stderr
};

class WatchTest : public DhcpNetTest {
 protected:
  void SetUp() override {
    conf_["state_dir"] = kStateDir;
    conf_["switch_watch_s"] = "3";
    isp_log_ = "/run/isp.log";
    DhcpNetTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    kolvtest::MakeWritable("/proc/sys/kernel", true);
    kolvtest::PutFile("/proc/sys/kernel/kolv_mac_address1", "020000000001\n");
    kolvtest::PutFile("/etc/kolvinfo.conf", "");
    kolvfake::ClearLogs();
  }

  void TearDown() override {
    DhcpNetTest::TearDown();
    if (kolvtest::InSandbox()) kolvtest::Sh("ip link del eth5 2>/dev/null");
  }

  static Ran Netctl(const std::string& args) {
    const std::string out = "/run/netctl.out";
    Ran r;
    r.status = kolvtest::Sh(std::string(KOLVSYS_TEST_NETCTL) + " " + args + " >" + out + " 2>&1");
    r.out = ReadFile(out);
    return r;
  }

  static std::string WanMac() { return Mac(Info("wan").abHwAddr); }

  static void SetMac(const std::string& mac) {
    ASSERT_EQ(kolvtest::Sh("ip link set wan address " + mac), 0) << mac;
  }

  static KOLVNetIFClone Clone() {
    KOLVNetIFClone c;
    EXPECT_EQ(KOLVNetIFGetClone("wan", 0, &c), 0) << std::strerror(errno);
    return c;
  }

  // The last switch; iResult 0 when there is none.
  static KOLVNetIFSwitch Switch() {
    KOLVNetIFSwitch sw;
    std::memset(&sw, 0, sizeof sw);
    if (KOLVNetIFGetSwitch("wan", 0, &sw) != 0) {
      EXPECT_EQ(errno, ENOENT);
      std::memset(&sw, 0, sizeof sw);
    }
    return sw;
  }

  static bool Decided() {
    const int r = Switch().iResult;
    return r == KOLV_SWITCH_BOUND || r == KOLV_SWITCH_REVERTED;
  }

  // The module's deferred switch to `mac`, call by call, its clone setting stored as
  // given.
  static void SwitchTo(const std::string& mac) {
    ORVAServiceStopBeforeIPChange();
    ASSERT_EQ(ORVACExec("/sbin/ifconfig", "wan", "hw", "ether", mac.c_str()), 0);
    ASSERT_EQ(ORVACFileSetKeyValue("/etc/kolvinfo.conf", "macclone_wan", mac.c_str(), 0), 0);
    NetCardInfo rec = Info("wan");
    ASSERT_EQ(KOLVNetSetCard1(&rec, 0), 0);
    NetServiceOptions opts{};
    opts.dwFlags |= 1;
    EXPECT_EQ(ORVANetService(KOLV_NETSERVICE_ALL, KOLV_NETSERVICE_RESTART, &opts), 0);
  }

  static pid_t Watcher() { return kolvsys::RunningWatcher(kRunDir, "wan"); }

  // `kolv-netctl watch wan` processes in this namespace, whatever their pid files say.
  static int Watchers() {
    int n = 0;
    std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    while (struct dirent* e = proc ? readdir(proc.get()) : nullptr) {
      if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
      const std::string cmd = ReadFile(std::string("/proc/") + e->d_name + "/cmdline");
      const std::string tail("watch\0wan\0", 10);
      if (cmd.size() > tail.size() && cmd.compare(cmd.size() - tail.size(), tail.size(), tail) == 0)
        ++n;
    }
    return n;
  }

  // The MACs of the DHCPDISCOVERs that the ISP saw, in order.
  static std::vector<std::string> Discovers() {
    const std::string log = ReadFile("/run/isp.log");
    const std::regex line("DHCPDISCOVER\\(isp\\) ([0-9a-f:]{17})");
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it)
      out.push_back((*it)[1]);
    return out;
  }

  static int Count(const std::vector<std::string>& v, const std::string& s) {
    return static_cast<int>(std::count(v.begin(), v.end(), s));
  }

  // The lines of `text` that hold `word`.
  static std::vector<std::string> LinesWith(const std::string& text, const std::string& word) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
      if (l.find(word) != std::string::npos) out.push_back(l);
    return out;
  }

  // A power cut: every process gone without a word, the run folder (a tmpfs) empty,
  // the interface down, without addresses, on its factory MAC.
  static void PowerCut() {
    for (const pid_t pid : {Watcher(), kolvsys::RunningClient(kRunDir, "wan")}) {
      if (pid == 0) continue;
      kill(pid, SIGKILL);
      ASSERT_TRUE(WaitFor([pid] { return Ended(pid); }, 10000)) << pid;
    }
    for (const char* f : {"udhcpc.wan.pid", "dhcp.wan", "lease.wan", "watch.wan.pid"})
      unlink((std::string(kRunDir) + "/" + f).c_str());
    ASSERT_EQ(kolvtest::Sh(std::string("ip link set wan down && ip addr flush dev wan && ") +
                           "ip link set wan address " + kFactory),
              0);
  }

  // Moves the pending watch's times: it began `ago` seconds before now and gives up
  // `length` seconds after it began.
  static void ShiftWatch(int64_t ago, int64_t length) {
    kolvsys::SwitchRecord rec;
    ASSERT_EQ(kolvsys::ReadSwitchRecord(kSwitchFile, &rec), 0);
    ASSERT_EQ(rec.result, KOLV_SWITCH_WATCHING);
    rec.started = rec.since = time(nullptr) - ago;
    rec.deadline = rec.started + length;
    ASSERT_EQ(kolvsys::WriteSwitchRecord(kSwitchFile, rec), 0);
  }

  // The ISP now serves `mac` as `ip`.
  void Serve(const std::string& mac, const std::string& ip) {
    { std::ofstream(kHostsFile, std::ios::app) << mac << "," << ip << "\n"; }
    ASSERT_TRUE(isp_.Reload());
  }
};

// ---- boot ------------------------------------------------------------------------

TEST_F(WatchTest, BootSetsTheStoredCloneMacBeforeTheClientAsks) {
  kolvtest::PutFile("/etc/kolvinfo.conf", std::string("macclone_wan=\"") + kServed + "\"\n");
  SetMac("02:00:00:00:00:77");
  ASSERT_EQ(kolvtest::Sh("ip link set wan up"), 0);
  const Ran boot = Netctl("boot");
  EXPECT_EQ(boot.status, 0) << boot.out;
  EXPECT_NE(boot.out.find("wan: cloning is on: using the stored clone MAC 02:00:00:00:00:02"),
            std::string::npos)
      << boot.out;
  EXPECT_EQ(WanMac(), kServed);
  EXPECT_EQ(ReadFile("/proc/sys/net/ipv4/conf/wan/arp_notify"), "1\n");
  ASSERT_TRUE(WaitFor([] { return Leased("10.99.0.52"); }, 15000)) << Address("wan");
  // Every DHCP frame that left carried the clone MAC.
  const std::vector<std::string> discovers = Discovers();
  ASSERT_FALSE(discovers.empty());
  EXPECT_EQ(Count(discovers, kServed), static_cast<int>(discovers.size()))
      << ReadFile("/run/isp.log");
  EXPECT_EQ(ReadFile("/run/isp.log").find("02:00:00:00:00:77"), std::string::npos);
}

TEST_F(WatchTest, BootTakesTheFactoryMacWhenCloningIsOffOrTheValueIsNoMac) {
  struct Case {
    const char* setting;  // /etc/kolvinfo.conf
    const char* factory;  // the factory MAC file, or null: none
    const char* mac;      // the MAC after the boot
    const char* line;     // what the boot says
  };
  const std::vector<Case> cases = {
      {"", "020000000001\n", kFactory,
       "wan: cloning is off; using the factory MAC 02:00:00:00:00:01"},
      {"macclone_wan=\"\"\n", "020000000001\n", kFactory,
       "wan: cloning is off; using the factory MAC 02:00:00:00:00:01"},
      {"macclone_wan=\"zz\"\n", "020000000001\n", kFactory,
       "wan: the stored clone MAC \"zz\" is not a MAC address; using the factory MAC "
       "02:00:00:00:00:01"},
      {"macclone_wan=\"030000000002\"\n", "020000000001\n", kFactory,
       "wan: the stored clone MAC \"030000000002\" is not a MAC address; using the factory MAC "
       "02:00:00:00:00:01"},
      {"", nullptr, "02:00:00:00:00:77",
       "wan: cloning is off and the factory MAC file /proc/sys/kernel/kolv_mac_address1 is "
       "unreadable; leaving its MAC 02:00:00:00:00:77 as it is"},
      {"macclone_wan=\"zz\"\n", "02:00:00:00:\n", "02:00:00:00:00:77",
       "wan: the stored clone MAC \"zz\" is not a MAC address and the factory MAC "
       "\"02:00:00:00:\" in /proc/sys/kernel/kolv_mac_address1 is not a MAC address; leaving "
       "its MAC 02:00:00:00:00:77 as it is"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("setting ") + c.setting + ", factory " +
                 (c.factory ? c.factory : "none"));
    kolvtest::PutFile("/etc/kolvinfo.conf", c.setting);
    unlink("/proc/sys/kernel/kolv_mac_address1");
    if (c.factory) kolvtest::PutFile("/proc/sys/kernel/kolv_mac_address1", c.factory);
    SetMac("02:00:00:00:00:77");
    const Ran boot = Netctl("boot");
    EXPECT_EQ(boot.status, 0) << boot.out;
    EXPECT_NE(boot.out.find(c.line), std::string::npos) << boot.out;
    EXPECT_EQ(WanMac(), c.mac);
    EXPECT_GT(kolvsys::RunningClient(kRunDir, "wan"), 0);
  }
  EXPECT_EQ(ClientsInThisNamespace(), 1) << "a second boot left the first client running";
}

TEST_F(WatchTest, BootTriesEveryInterfaceStaticOnesFirst) {
  ASSERT_EQ(kolvtest::Sh("ip link add eth5 type veth peer name eth5peer"), 0);
  WriteConf({{"interfaces", "wan nosuch0 eth5"},
             {"eth5_proto", "static"},
             {"eth5_ipaddr", "10.98.0.1"},
             {"eth5_netmask", "255.255.255.0"}});
  const Ran boot = Netctl("boot");
  EXPECT_EQ(boot.status, 1) << boot.out;
  EXPECT_NE(boot.out.find("nosuch0: no such interface; skipped"), std::string::npos) << boot.out;
  const size_t lan = boot.out.find("eth5: "), wan = boot.out.find("wan: ");
  ASSERT_NE(lan, std::string::npos) << boot.out;
  EXPECT_LT(lan, wan) << boot.out;
  EXPECT_EQ(Address("eth5"), "10.98.0.1");
  EXPECT_EQ(ReadFile("/proc/sys/net/ipv4/conf/eth5/arp_notify"), "1\n");
  EXPECT_TRUE(WaitFor([] { return Leased("10.99.0.51"); }, 15000)) << Address("wan");
}

// With arp_notify on, a MAC change of a static interface (as the module makes it, the
// link up) reaches its neighbours at once: the ISP's entry for the address follows.
TEST_F(WatchTest, AMacChangeAnnouncesItself) {
  WriteConf(
      {{"wan_proto", "static"}, {"wan_ipaddr", "10.99.0.7"}, {"wan_netmask", "255.255.255.0"}});
  ASSERT_EQ(Netctl("boot").status, 0);
  const std::string in_isp = "nsenter -t " + std::to_string(isp_.pid()) + " -n ";
  ASSERT_TRUE(WaitFor(
      [&] {
        return kolvtest::Sh(in_isp + "/bin/busybox ping -c 1 -W 1 10.99.0.7 >/dev/null") == 0;
      },
      10000));
  const auto neighbour = [&] {
    return kolvtest::ShOut(in_isp + "ip neigh show 10.99.0.7 dev isp");
  };
  ASSERT_NE(neighbour().find(kFactory), std::string::npos) << neighbour();
  ASSERT_EQ(ORVACExec("/sbin/ifconfig", "wan", "hw", "ether", "02:00:00:00:00:05"), 0);
  EXPECT_TRUE(
      WaitFor([&] { return neighbour().find("02:00:00:00:00:05") != std::string::npos; }, 10000))
      << neighbour();
}

// ---- the watch -------------------------------------------------------------------

TEST_F(WatchTest, ASwitchWithoutALeaseIsReverted) {
  ASSERT_EQ(kolvsys::NetUp("wan"), 0);
  ASSERT_TRUE(WaitFor([] { return Leased("10.99.0.51"); }, 15000));
  EXPECT_EQ(Netctl("switch wan").out, "no switch\n");
  EXPECT_EQ(Netctl("switch wan").status, 1);
  SwitchTo(kRefused);
  KOLVNetIFSwitch sw = Switch();
  ASSERT_EQ(sw.iResult, KOLV_SWITCH_WATCHING);
  EXPECT_EQ(Mac(sw.abFrom), kFactory);
  EXPECT_EQ(Mac(sw.abTo), kRefused);
  EXPECT_EQ(sw.llDeadline - sw.llStarted, 3);
  EXPECT_EQ(sw.llEnded, 0);
  EXPECT_STREQ(sw.szReason, "");
  const pid_t watcher = Watcher();
  ASSERT_GT(watcher, 0);
  EXPECT_EQ(access(kSnapshotFile.c_str(), F_OK), -1) << "the snapshot stayed";

  ASSERT_TRUE(WaitFor(Decided, 40000));
  EXPECT_TRUE(WaitFor([watcher] { return Ended(watcher); }, 10000));
  sw = Switch();
  EXPECT_EQ(sw.iResult, KOLV_SWITCH_REVERTED);
  const std::string reason =
      "no DHCP lease for 02:00:00:00:00:99 on wan within 3 s after the switch; reverted to "
      "02:00:00:00:00:01";
  EXPECT_EQ(sw.szReason, reason);
  EXPECT_GE(sw.llEnded, sw.llDeadline);
  // The previous MAC and setting are back (it was not stored: "" now), and the client
  // asks again and gets the old lease.
  EXPECT_EQ(WanMac(), kFactory);
  const KOLVNetIFClone clone = Clone();
  EXPECT_EQ(clone.blStored, 1);
  EXPECT_STREQ(clone.szValue, "");
  EXPECT_GT(kolvsys::RunningClient(kRunDir, "wan"), 0);
  EXPECT_TRUE(WaitFor([] { return Leased("10.99.0.51"); }, 15000)) << Address("wan");
  // One line says so.
  const std::vector<std::string> lines = LinesWith(ReadFile(kWatchLog), "reverted");
  ASSERT_EQ(lines.size(), 1u) << ReadFile(kWatchLog);
  EXPECT_NE(lines[0].find(reason), std::string::npos) << lines[0];
  const Ran shown = Netctl("switch wan");
  EXPECT_EQ(shown.status, 0);
  EXPECT_TRUE(std::regex_match(
      shown.out, std::regex("result=reverted\nfrom=02:00:00:00:00:01\nto=02:00:00:00:00:99\n"
                            "started=[0-9]+\ndeadline=[0-9]+\nended=[0-9]+\nreason=" +
                            reason + "\n")))
      << shown.out;
  EXPECT_EQ(Watcher(), 0);
  EXPECT_EQ(Watchers(), 0);
}

TEST_F(WatchTest, ASwitchWithALeaseIsBound) {
  kolvtest::PutFile("/etc/kolvinfo.conf", "macclone_wan=\"\"\n");
  ASSERT_EQ(kolvsys::NetUp("wan"), 0);
  ASSERT_TRUE(WaitFor([] { return Leased("10.99.0.51"); }, 15000));
  WriteConf({{"switch_watch_s", "60"}});
  SwitchTo(kServed);
  const pid_t watcher = Watcher();
  ASSERT_GT(watcher, 0);
  ASSERT_TRUE(WaitFor(Decided, 40000));
  const KOLVNetIFSwitch sw = Switch();
  EXPECT_EQ(sw.iResult, KOLV_SWITCH_BOUND);
  EXPECT_TRUE(std::regex_match(sw.szReason,
                               std::regex("lease 10\\.99\\.0\\.52 for 02:00:00:00:00:02 on wan "
                                          "after [0-9]+ s")))
      << sw.szReason;
  EXPECT_LT(sw.llEnded, sw.llDeadline);
  EXPECT_TRUE(WaitFor([watcher] { return Ended(watcher); }, 10000));
  EXPECT_EQ(access((std::string(kRunDir) + "/watch.wan.pid").c_str(), F_OK), -1);
  EXPECT_EQ(WanMac(), kServed);
  EXPECT_STREQ(Clone().szValue, kServed);
  EXPECT_TRUE(Leased("10.99.0.52"));
  EXPECT_TRUE(LinesWith(ReadFile(kWatchLog), "reverted").empty()) << ReadFile(kWatchLog);
}

TEST_F(WatchTest, SwitchWatchOffWatchesNothingAndABadValueIsTheDefault) {
  ASSERT_EQ(kolvsys::NetUp("wan"), 0);
  ASSERT_TRUE(WaitFor([] { return Leased("10.99.0.51"); }, 15000));
  WriteConf({{"switch_watch_s", "0"}});
  SwitchTo(kRefused);
  EXPECT_EQ(Switch().iResult, 0);
  EXPECT_EQ(Watcher(), 0);
  EXPECT_EQ(Watchers(), 0);
  EXPECT_EQ(access(kSnapshotFile.c_str(), F_OK), -1);
  EXPECT_EQ(WanMac(), kRefused);

  for (const char* bad : {"abc", "3601", "-1", "1e3"}) {
    SCOPED_TRACE(bad);
    kolvfake::ClearLogs();
    WriteConf({{"switch_watch_s", bad}});
    SwitchTo(kFactory);
    const KOLVNetIFSwitch sw = Switch();
    EXPECT_EQ(sw.iResult, KOLV_SWITCH_WATCHING);
    EXPECT_EQ(sw.llDeadline - sw.llStarted, 45);
    bool logged = false;
    for (const kolvfake::LogEntry& e : kolvfake::Logs())
      logged = logged || e.message == std::string("switch_watch_s in /etc/kolvnet.conf is \"") +
                                          bad + "\", not a number of seconds 0..3600: using 45";
    EXPECT_TRUE(logged);
  }
}

TEST_F(WatchTest, AStopThatCannotBeWatchedLeavesTheClientRunning) {
  ASSERT_EQ(kolvsys::NetUp("wan"), 0);
  const pid_t client = kolvsys::RunningClient(kRunDir, "wan");
  ASSERT_GT(client, 0);
  WriteConf({{"state_dir", "/etc/kolvnet.conf/state"}});  // under a file: cannot be made
  kolvfake::ClearLogs();
  errno = 0;
  EXPECT_EQ(ORVAServiceStopBeforeIPChange(), -1);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(kolvsys::RunningClient(kRunDir, "wan"), client);
  ASSERT_FALSE(kolvfake::Logs().empty());
  EXPECT_EQ(kolvfake::Logs().back().message,
            "wan: cannot write /etc/kolvnet.conf/state/preswitch.wan: Not a directory; its DHCP "
            "client keeps running");
}

TEST_F(WatchTest, ANewSwitchDuringAWatchReplacesIt) {
  ASSERT_EQ(kolvsys::NetUp("wan"), 0);
  ASSERT_TRUE(WaitFor([] { return Leased("10.99.0.51"); }, 15000));
  WriteConf({{"switch_watch_s", "300"}});
  SwitchTo(kRefused);
  const pid_t first = Watcher();
  ASSERT_GT(first, 0);
  WriteConf({{"switch_watch_s", "3"}});
  SwitchTo("02:00:00:00:00:98");
  EXPECT_TRUE(Ended(first)) << "the first watcher still runs";
  const pid_t second = Watcher();
  ASSERT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_EQ(Watchers(), 1);
  KOLVNetIFSwitch sw = Switch();
  EXPECT_EQ(Mac(sw.abFrom), kFactory) << "the unconfirmed MAC became `from`";
  EXPECT_EQ(Mac(sw.abTo), "02:00:00:00:00:98");
  // The revert goes back to the last confirmed state, past the intermediate switch.
  ASSERT_TRUE(WaitFor(Decided, 40000));
  sw = Switch();
  EXPECT_EQ(sw.iResult, KOLV_SWITCH_REVERTED);
  EXPECT_EQ(WanMac(), kFactory);
  EXPECT_EQ(Clone().blStored, 1);
  EXPECT_STREQ(Clone().szValue, "");
  EXPECT_TRUE(WaitFor([] { return Leased("10.99.0.51"); }, 15000));
}

TEST_F(WatchTest, ASwitchThatStoppedHalfWayIsNoConfirmedState) {
  ASSERT_EQ(kolvsys::NetUp("wan"), 0);
  ASSERT_TRUE(WaitFor([] { return Leased("10.99.0.51"); }, 15000));
  // The module stops after a failed step: the MAC changed, nothing else came.
  ORVAServiceStopBeforeIPChange();
  ASSERT_EQ(ORVACExec("/sbin/ifconfig", "wan", "hw", "ether", kServed), 0);
  SwitchTo(kRefused);
  const KOLVNetIFSwitch sw = Switch();
  EXPECT_EQ(sw.iResult, KOLV_SWITCH_WATCHING);
  EXPECT_EQ(Mac(sw.abFrom), kFactory) << "the half-way MAC became `from`";
  ASSERT_TRUE(WaitFor(Decided, 40000));
  EXPECT_EQ(WanMac(), kFactory);
}

TEST_F(WatchTest, ANewSettingBackToTheStartEndsTheWatch) {
  ASSERT_EQ(kolvsys::NetUp("wan"), 0);
  ASSERT_TRUE(WaitFor([] { return Leased("10.99.0.51"); }, 15000));
  WriteConf({{"switch_watch_s", "300"}});
  SwitchTo(kRefused);
  const pid_t watcher = Watcher();
  ASSERT_GT(watcher, 0);
  // Back to the factory MAC; the key, as the module writes it, is back to "" too.
  ORVAServiceStopBeforeIPChange();
  ASSERT_EQ(ORVACExec("/sbin/ifconfig", "wan", "hw", "ether", kFactory), 0);
  ASSERT_EQ(ORVACFileSetKeyValue("/etc/kolvinfo.conf", "macclone_wan", "", 0), 0);
  NetCardInfo rec = Info("wan");
  ASSERT_EQ(KOLVNetSetCard1(&rec, 0), 0);
  EXPECT_TRUE(Ended(watcher));
  EXPECT_EQ(Watchers(), 0);
  const KOLVNetIFSwitch sw = Switch();
  EXPECT_EQ(sw.iResult, KOLV_SWITCH_REVERTED);
  EXPECT_STREQ(sw.szReason,
               "a new setting on wan returned to 02:00:00:00:00:01 before a lease came for "
               "02:00:00:00:00:99");
  EXPECT_TRUE(WaitFor([] { return Leased("10.99.0.51"); }, 15000));
}

TEST_F(WatchTest, DownStopsTheWatcher) {
  ASSERT_EQ(kolvsys::NetUp("wan"), 0);
  WriteConf({{"switch_watch_s", "300"}});
  SwitchTo(kRefused);
  const pid_t watcher = Watcher();
  ASSERT_GT(watcher, 0);
  ASSERT_EQ(Netctl("down wan").status, 0);
  EXPECT_TRUE(WaitFor([watcher] { return Ended(watcher); }, 10000));
  EXPECT_EQ(access((std::string(kRunDir) + "/watch.wan.pid").c_str(), F_OK), -1);
  EXPECT_EQ(Switch().iResult, KOLV_SWITCH_WATCHING) << "the switch is not confirmed";
}

// ---- power cuts ------------------------------------------------------------------

TEST_F(WatchTest, BootResumesAWatchThatHasTimeLeft) {
  ASSERT_EQ(kolvsys::NetUp("wan"), 0);
  ASSERT_TRUE(WaitFor([] { return Leased("10.99.0.51"); }, 15000));
  WriteConf({{"switch_watch_s", "300"}});
  SwitchTo(kRefused);
  const KOLVNetIFSwitch before = Switch();
  PowerCut();
  const Ran boot = Netctl("boot");
  EXPECT_EQ(boot.status, 0) << boot.out;
  EXPECT_TRUE(std::regex_search(
      boot.out, std::regex("wan: the power was cut during the watch of the switch to "
                           "02:00:00:00:00:99; resuming it for the [0-9]+ s left")))
      << boot.out;
  EXPECT_EQ(WanMac(), kRefused) << "the stored clone MAC";
  EXPECT_GT(Watcher(), 0);
  const KOLVNetIFSwitch after = Switch();
  EXPECT_EQ(after.iResult, KOLV_SWITCH_WATCHING);
  EXPECT_EQ(after.llStarted, before.llStarted);
  EXPECT_EQ(after.llDeadline, before.llDeadline);
  // The provider serves it now: the resumed watch confirms it.
  Serve(kRefused, "10.99.0.59");
  ASSERT_TRUE(WaitFor(Decided, 40000));
  EXPECT_EQ(Switch().iResult, KOLV_SWITCH_BOUND) << Switch().szReason;
}

TEST_F(WatchTest, BootGivesAWatchItsWholeTimeWhenTheClockIsBehind) {
  ASSERT_EQ(kolvsys::NetUp("wan"), 0);
  ASSERT_TRUE(WaitFor([] { return Leased("10.99.0.51"); }, 15000));
  WriteConf({{"switch_watch_s", "300"}});
  SwitchTo(kRefused);
  PowerCut();
  ShiftWatch(-100000, 3);  // began "a day ahead" of this clock
  const int64_t before = time(nullptr);
  const Ran boot = Netctl("boot");
  EXPECT_EQ(boot.status, 0) << boot.out;
  EXPECT_NE(boot.out.find("giving it its whole 3 s from now"), std::string::npos) << boot.out;
  KOLVNetIFSwitch sw = Switch();
  EXPECT_EQ(sw.iResult, KOLV_SWITCH_WATCHING);
  EXPECT_GE(sw.llDeadline, before + 3);
  EXPECT_LE(sw.llDeadline, static_cast<int64_t>(time(nullptr)) + 3);
  ASSERT_TRUE(WaitFor(Decided, 40000));
  EXPECT_EQ(Switch().iResult, KOLV_SWITCH_REVERTED);
  EXPECT_EQ(WanMac(), kFactory);
  EXPECT_TRUE(WaitFor([] { return Leased("10.99.0.51"); }, 15000));
}

TEST_F(WatchTest, BootRevertsAWatchWithNoTimeLeftBeforeTheLinkComesUp) {
  ASSERT_EQ(kolvsys::NetUp("wan"), 0);
  ASSERT_TRUE(WaitFor([] { return Leased("10.99.0.51"); }, 15000));
  WriteConf({{"switch_watch_s", "300"}});
  SwitchTo(kRefused);
  ASSERT_TRUE(WaitFor([] { return Count(Discovers(), kRefused) > 0; }, 10000));
  PowerCut();
  ShiftWatch(100, 45);  // its deadline passed while the power was off
  const int refused_before = Count(Discovers(), kRefused);
  const Ran boot = Netctl("boot");
  EXPECT_EQ(boot.status, 0) << boot.out;
  const std::vector<std::string> lines = LinesWith(boot.out, "reverted");
  ASSERT_EQ(lines.size(), 1u) << boot.out;
  EXPECT_NE(lines[0].find("no DHCP lease for 02:00:00:00:00:99 on wan within 45 s after the "
                          "switch; reverted to 02:00:00:00:00:01 (the power was cut during the "
                          "watch)"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(Switch().iResult, KOLV_SWITCH_REVERTED);
  EXPECT_EQ(WanMac(), kFactory);
  EXPECT_EQ(Clone().blStored, 1);
  EXPECT_STREQ(Clone().szValue, "");
  EXPECT_EQ(Watcher(), 0);
  ASSERT_TRUE(WaitFor([] { return Leased("10.99.0.51"); }, 15000)) << Address("wan");
  EXPECT_EQ(Count(Discovers(), kRefused), refused_before) << "a DISCOVER left with the refused MAC";
}

TEST_F(WatchTest, BootFinishesASwitchCutBetweenTheStopAndTheClient) {
  ASSERT_EQ(kolvsys::NetUp("wan"), 0);
  ASSERT_TRUE(WaitFor([] { return Leased("10.99.0.51"); }, 15000));
  WriteConf({{"switch_watch_s", "300"}});

  // Cut before the switch stored its setting: nothing to watch.
  ORVAServiceStopBeforeIPChange();
  ASSERT_EQ(access(kSnapshotFile.c_str(), F_OK), 0);
  PowerCut();
  Ran boot = Netctl("boot");
  EXPECT_EQ(boot.status, 0) << boot.out;
  EXPECT_NE(boot.out.find("wan: the power was cut before a MAC switch stored its setting; the "
                          "setting is as before: nothing to watch"),
            std::string::npos)
      << boot.out;
  EXPECT_EQ(access(kSnapshotFile.c_str(), F_OK), -1);
  EXPECT_EQ(Switch().iResult, 0);
  EXPECT_EQ(Watcher(), 0);
  ASSERT_TRUE(WaitFor([] { return Leased("10.99.0.51"); }, 15000));

  // Cut after it stored its setting: a watch that began at the snapshot.
  ORVAServiceStopBeforeIPChange();
  kolvsys::Snapshot snap;
  ASSERT_EQ(kolvsys::ReadSnapshot(kSnapshotFile, &snap), 0);
  ASSERT_EQ(ORVACExec("/sbin/ifconfig", "wan", "hw", "ether", kServed), 0);
  ASSERT_EQ(ORVACFileSetKeyValue("/etc/kolvinfo.conf", "macclone_wan", kServed, 0), 0);
  PowerCut();
  boot = Netctl("boot");
  EXPECT_EQ(boot.status, 0) << boot.out;
  EXPECT_NE(boot.out.find("wan: the power was cut during the switch from 02:00:00:00:00:01 to "
                          "02:00:00:00:00:02, after it stored its setting: watching it"),
            std::string::npos)
      << boot.out;
  EXPECT_EQ(access(kSnapshotFile.c_str(), F_OK), -1);
  KOLVNetIFSwitch sw = Switch();
  EXPECT_EQ(sw.llStarted, snap.time);
  EXPECT_EQ(Mac(sw.abFrom), kFactory);
  EXPECT_EQ(Mac(sw.abTo), kServed);
  EXPECT_EQ(WanMac(), kServed);
  ASSERT_TRUE(WaitFor(Decided, 40000));
  EXPECT_EQ(Switch().iResult, KOLV_SWITCH_BOUND) << Switch().szReason;
}

TEST_F(WatchTest, NetctlShowsTheCloneSetting) {
  Ran r = Netctl("clone wan");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "key=macclone_wan\nstored=0\nvalue=\nfactory=020000000001\n");
  kolvtest::PutFile("/etc/kolvinfo.conf", "macclone_wan=\"02:00:00:00:00:02\\nx\"\n");
  unlink("/proc/sys/kernel/kolv_mac_address1");
  r = Netctl("clone wan");
  EXPECT_EQ(r.out, "key=macclone_wan\nstored=1\nvalue=02:00:00:00:00:02\\nx\nfactory=\n");
  EXPECT_EQ(Netctl("clone nosuch/0").status, 2);
}

}  // namespace
