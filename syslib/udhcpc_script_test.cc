// SPDX-License-Identifier: Apache-2.0
// The udhcpc event script, run as udhcpc runs it, on a veth in the test's namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "sandbox.h"

extern char** environ;

namespace {

using kolvtest::ReadFile;

class UdhcpcScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KOLV_REQUIRE_SANDBOX();
    kolvtest::MakeWritable("/run", true);
    ASSERT_EQ(kolvtest::Sh("ip link add va type veth peer name vb && ip link set vb up"), 0);
  }
  void TearDown() override {
    if (!kolvtest::InSandbox()) return;
    kolvtest::Sh(
        "ip link del va 2>/dev/null; ip netns del peer 2>/dev/null; "
        "while ip rule del prio 100 2>/dev/null; do :; done");
  }
  // Runs the script for `event` with udhcpc's environment `env` (and the test's
  // KOLVSYS_NETCTL, which a cross build sets); its stderr goes to /run/err. A run that
  // hangs is ended after a minute (exit status 124).
  int Event(const std::string& event, const std::string& env = "",
            const std::string& script = KOLVSYS_TEST_SCRIPT) {
    const char* netctl = std::getenv("KOLVSYS_NETCTL");
    return kolvtest::Sh("timeout 60 env -i PATH=\"$PATH\" KOLVSYS_RUN_DIR=/run/kv interface=va " +
                        (netctl ? "KOLVSYS_NETCTL='" + std::string(netctl) + "' " : "") + env +
                        " " + script + " " + event + " 2>/run/err");
  }
  std::string Addrs() { return kolvtest::ShOut("ip -4 -o addr show dev va | awk '{print $4}'"); }
  std::string Routes() { return kolvtest::ShOut("ip route show default dev va"); }
  // Every IPv4 route of the main table.
  std::string AllRoutes() { return kolvtest::ShOut("ip route show"); }
  // The lease's starting point: va up, 10.5.0.9/24, the default route via 10.5.0.1.
  void Bind() {
    ASSERT_EQ(Event("deconfig"), 0);  // as udhcpc starts: the link comes up
    ASSERT_EQ(Event("bound", "ip=10.5.0.9 mask=24 router=10.5.0.1 lease=600 serverid=10.5.0.1"), 0)
        << ReadFile("/run/err");
  }
};

TEST_F(UdhcpcScriptTest, BoundRenewAndDeconfig) {
  ASSERT_EQ(kolvtest::Sh("ip link set va address 02:11:22:33:44:55"), 0);
  ASSERT_EQ(Event("deconfig"), 0);
  EXPECT_EQ(kolvtest::ShOut("ip -o link show va | grep -c '<.*UP'"), "1\n")
      << "deconfig brings the link up";

  const std::string lease =
      "ip=10.5.0.9 mask=24 router='10.5.0.1 10.5.0.2' dns=10.5.0.53 "
      "lease=600 serverid=10.5.0.1";
  const long long before = time(nullptr);
  ASSERT_EQ(Event("bound", lease), 0);
  const long long after = time(nullptr);
  EXPECT_EQ(Addrs(), "10.5.0.9/24\n");
  EXPECT_EQ(Routes(), "default via 10.5.0.1 \ndefault via 10.5.0.2 metric 1 \n") << Routes();
  const std::string record = ReadFile("/run/kv/lease.va");
  const std::string fixed =
      "ip=\"10.5.0.9\"\nmask=\"24\"\nrouter=\"10.5.0.1 10.5.0.2\"\ndns=\"10.5.0.53\"\n"
      "lease=\"600\"\nserverid=\"10.5.0.1\"\nobtained=\"";
  ASSERT_EQ(record.substr(0, fixed.size()), fixed) << record;
  const long long obtained = std::atoll(record.c_str() + fixed.size());
  EXPECT_TRUE(obtained >= before && obtained <= after) << record;
  const std::string hwaddr = "\"\nhwaddr=\"021122334455\"\n";
  EXPECT_EQ(record.substr(record.size() - hwaddr.size()), hwaddr) << record;

  // A renewal of the same address flushes nothing: an address added meanwhile stays.
  ASSERT_EQ(kolvtest::Sh("ip addr add 10.5.0.200/24 dev va"), 0);
  ASSERT_EQ(Event("renew", lease), 0);
  EXPECT_EQ(Addrs(), "10.5.0.9/24\n10.5.0.200/24\n");

  // Another address replaces the old ones; one router, one route.
  ASSERT_EQ(Event("bound", "ip=10.6.0.7 mask=16 router=10.6.0.1 lease=60 serverid=10.6.0.1"), 0);
  EXPECT_EQ(Addrs(), "10.6.0.7/16\n");
  EXPECT_EQ(Routes(), "default via 10.6.0.1 \n");
  // Sixteen routers are taken (seventeen are refused below).
  std::string routers;
  for (int i = 1; i <= 16; ++i) routers += " 10.6.1." + std::to_string(i);
  ASSERT_EQ(Event("renew", "ip=10.6.0.7 mask=16 router='" + routers + "'"), 0);
  EXPECT_EQ(kolvtest::ShOut("ip route show default dev va | wc -l"), "16\n");

  ASSERT_EQ(Event("deconfig"), 0);
  EXPECT_EQ(Addrs(), "");
  EXPECT_EQ(Routes(), "");
  EXPECT_NE(access("/run/kv/lease.va", F_OK), 0);
  // Events it does not act on succeed.
  EXPECT_EQ(Event("leasefail"), 0);
  EXPECT_EQ(Event("nak"), 0);
}

TEST_F(UdhcpcScriptTest, BadLeasesAreRefusedWithoutATrace) {
  Bind();
  const std::string record = ReadFile("/run/kv/lease.va");
  const std::string routes = AllRoutes();
  std::string routers17;
  for (int i = 1; i <= 17; ++i) routers17 += " 10.5.0." + std::to_string(i);
  const struct {
    const char* name;
    std::string env;
    const char* error;  // the start of the line after "lease renew va: "
  } cases[] = {
      {.name = "NoAddress", .env = "mask=24", .error = "ip is not a dotted IPv4 address: \"\""},
      {.name = "ShortAddress",
       .env = "ip=10.5.0",
       .error = "ip is not a dotted IPv4 address: \"10.5.0\""},
      {.name = "ZeroAddress", .env = "ip=0.0.0.0", .error = "ip is not a dotted IPv4 address"},
      {.name = "DottedMask",
       .env = "ip=10.7.0.1 mask=255.255.255.0",
       .error = "mask is not a prefix length"},
      {.name = "LongPrefix", .env = "ip=10.7.0.1 mask=33", .error = "mask is not a prefix length"},
      {.name = "ZeroPrefix",
       .env = "ip=10.7.0.1 mask=0",
       .error = "mask is not a prefix length (1 to 32): \"0\""},
      {.name = "BadRouter",
       .env = "ip=10.7.0.1 router='10.7.0.254 gw'",
       .error = "router is not a list of dotted IPv4 addresses: \"10.7.0.254 gw\""},
      {.name = "QuoteInDns", .env = "ip=10.7.0.1 dns='10.7.0.53\"'", .error = "dns is not a list"},
      {.name = "LineInLease",
       .env = "ip=10.7.0.1 lease='60\nx=1'",
       .error = "lease is not a number of seconds: \"60?x=1\""},
      {.name = "BadServer",
       .env = "ip=10.7.0.1 serverid=server",
       .error = "serverid is not a dotted IPv4 address"},
      // Addresses that are no host's.
      {.name = "Multicast", .env = "ip=224.0.0.1", .error = "ip 224.0.0.1 is a multicast address"},
      {.name = "AllOnes",
       .env = "ip=255.255.255.255",
       .error = "ip 255.255.255.255 is the broadcast address 255.255.255.255"},
      {.name = "ThisNetwork", .env = "ip=0.1.2.3", .error = "ip 0.1.2.3 is in 0.0.0.0/8"},
      {.name = "Reserved", .env = "ip=240.0.0.1", .error = "ip 240.0.0.1 is a reserved address"},
      {.name = "Loopback",
       .env = "ip=127.0.0.9 mask=8",
       .error = "ip 127.0.0.9 is a loopback address"},
      {.name = "NetworkAddress",
       .env = "ip=10.1.1.0 mask=24",
       .error = "ip 10.1.1.0 is the network address of 10.1.1.0/24"},
      {.name = "BroadcastAddress",
       .env = "ip=10.1.1.255 mask=24",
       .error = "ip 10.1.1.255 is the broadcast address of 10.1.1.0/24"},
      {.name = "BroadcastOfA30",
       .env = "ip=10.1.1.7 mask=30",
       .error = "ip 10.1.1.7 is the broadcast address of 10.1.1.4/30"},
      {.name = "RouterIsTheAddress",
       .env = "ip=10.5.0.9 mask=24 router='10.5.0.1 10.5.0.9'",
       .error = "router 10.5.0.9 is the lease's own address"},
      {.name = "RouterMulticast",
       .env = "ip=10.5.0.9 mask=24 router=224.0.0.2",
       .error = "router 224.0.0.2 is a multicast address"},
      {.name = "RouterBroadcast",
       .env = "ip=10.5.0.9 mask=24 router=10.5.0.255",
       .error = "router 10.5.0.255 is the broadcast address of 10.5.0.0/24"},
      {.name = "RouterZero",
       .env = "ip=10.5.0.9 mask=24 router=0.0.0.0",
       .error = "router 0.0.0.0 is in 0.0.0.0/8"},
      {.name = "SeventeenRouters",
       .env = "ip=10.5.0.9 mask=24 router='" + routers17 + "'",
       .error = "router has 17 addresses, more than 16"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Event("renew", c.env), 2) << c.name;
    const std::string err = ReadFile("/run/err");
    const std::string start = std::string("kolv-netctl: lease renew va: ") + c.error;
    EXPECT_EQ(err.substr(0, start.size()), start) << c.name << ": " << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name << ": one line: " << err;
    EXPECT_EQ(Addrs(), "10.5.0.9/24\n") << c.name;
    EXPECT_EQ(AllRoutes(), routes) << c.name;
    EXPECT_EQ(ReadFile("/run/kv/lease.va"), record) << c.name;
  }
  // A /31 has neither network nor broadcast address: both ends are hosts.
  EXPECT_EQ(Event("bound", "ip=10.1.1.4 mask=31 router=10.1.1.5"), 0) << ReadFile("/run/err");
  EXPECT_EQ(Routes(), "default via 10.1.1.5 \n");
  // No interface of that name: nothing recorded.
  EXPECT_EQ(
      kolvtest::Sh(
          "env -i PATH=\"$PATH\" KOLVSYS_RUN_DIR=/run/kv interface=nosuch0 ip=10.1.1.1 " +
          std::string(std::getenv("KOLVSYS_NETCTL") ? "KOLVSYS_NETCTL=\"$KOLVSYS_NETCTL\" " : "") +
          KOLVSYS_TEST_SCRIPT " bound 2>/run/err"),
      1);
  EXPECT_NE(ReadFile("/run/err").find("No such device"), std::string::npos) << ReadFile("/run/err");
  EXPECT_NE(access("/run/kv/lease.nosuch0", F_OK), 0);
}

// A router outside the lease's subnet (a /32 lease's router always is) is reached through
// an on-link host route, then the default route: traffic flows through it to a peer.
TEST_F(UdhcpcScriptTest, OffLinkRoutersAreReachedThroughAHostRoute) {
  if (access("/bin/busybox", X_OK) != 0) GTEST_SKIP() << "needs /bin/busybox (its ping)";
  const struct {
    const char* lease;
    const char* router;  // the peer's address on the link, /8: it reaches the lease's
  } cases[] = {
      {.lease = "ip=10.1.1.5 mask=24 router=10.2.2.1", .router = "10.2.2.1"},
      {.lease = "ip=10.1.1.5 mask=32 router=10.1.1.1", .router = "10.1.1.1"},
  };
  // The peer: vb in a namespace of its own, owning 192.0.2.99 behind the router.
  ASSERT_EQ(kolvtest::Sh("ip netns add peer && ip link set vb netns peer && "
                         "ip netns exec peer sh -c 'ip link set lo up && ip link set vb up && "
                         "ip addr add 192.0.2.99/32 dev lo'"),
            0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lease);
    const std::string router = c.router;
    ASSERT_EQ(kolvtest::Sh("ip netns exec peer sh -c 'ip addr flush dev vb && ip addr add " +
                           router + "/8 dev vb'"),
              0);
    ASSERT_EQ(Event("deconfig"), 0);
    ASSERT_EQ(Event("bound", c.lease), 0) << ReadFile("/run/err");
    EXPECT_EQ(kolvtest::ShOut("ip route show proto dhcp"), router + " dev va scope link \n");
    EXPECT_EQ(Routes(), "default via " + router + " \n");
    EXPECT_EQ(kolvtest::Sh("/bin/busybox ping -c 1 -W 10 192.0.2.99 >/dev/null"), 0)
        << "the peer cannot be reached through the router";
  }
  // Another router: its host route replaces the old one; deconfig removes it with the
  // rest.
  ASSERT_EQ(Event("renew", "ip=10.1.1.5 mask=32 router=10.1.1.2"), 0) << ReadFile("/run/err");
  EXPECT_EQ(kolvtest::ShOut("ip route show proto dhcp"), "10.1.1.2 dev va scope link \n");
  EXPECT_EQ(Routes(), "default via 10.1.1.2 \n");
  ASSERT_EQ(Event("deconfig"), 0);
  EXPECT_EQ(kolvtest::ShOut("ip route show dev va"), "");
}

// A lease the kernel refuses (a rule forbids its router) leaves the interface, its
// routes and the record as they were.
TEST_F(UdhcpcScriptTest, ALeaseThatCannotBeAppliedChangesNothing) {
  ASSERT_EQ(kolvtest::Sh("ip rule add prio 100 to 10.5.0.77 prohibit && "
                         "ip rule add prio 100 to 10.6.0.77 prohibit && "
                         "ip rule add prio 100 to 10.2.2.1 prohibit"),
            0);
  const struct {
    const char* name;
    const char* event;
    const char* env;
    const char* step;
  } cases[] = {
      {.name = "AnotherRouter",
       .event = "renew",
       .env = "ip=10.5.0.9 mask=24 router=10.5.0.77",
       .step = "add the default route via 10.5.0.77"},
      {.name = "TheSecondRouter",
       .event = "renew",
       .env = "ip=10.5.0.9 mask=24 router='10.5.0.2 10.5.0.77'",
       .step = "add the default route via 10.5.0.77"},
      {.name = "AnotherAddress",
       .event = "bound",
       .env = "ip=10.6.0.7 mask=16 router=10.6.0.77",
       .step = "add the default route via 10.6.0.77"},
      {.name = "OffLinkRouter",
       .event = "renew",
       .env = "ip=10.5.0.9 mask=24 router=10.2.2.1",
       .step = "add the default route via 10.2.2.1"},
  };
  // From a lease with an on-link router, and one with an off-link router (its host
  // route goes with the old address and must come back before the default route).
  ASSERT_EQ(Event("deconfig"), 0);  // the link comes up
  for (const char* before : {"router=10.5.0.1", "router=10.3.3.1"}) {
    ASSERT_EQ(Event("bound", std::string("ip=10.5.0.9 mask=24 ") + before), 0);
    const std::string record = ReadFile("/run/kv/lease.va");
    const std::string routes = AllRoutes();
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(before) + ", " + c.name);
      EXPECT_EQ(Event(c.event, c.env), 1);
      const std::string err = ReadFile("/run/err");
      const std::string start =
          std::string("kolv-netctl: lease ") + c.event + " va: cannot " + c.step + ": ";
      EXPECT_EQ(err.substr(0, start.size()), start) << err;
      EXPECT_NE(err.find("; the previous configuration stays\n"), std::string::npos) << err;
      EXPECT_EQ(Addrs(), "10.5.0.9/24\n");
      EXPECT_EQ(AllRoutes(), routes);
      EXPECT_EQ(ReadFile("/run/kv/lease.va"), record);
    }
  }
}

// While a renew changes the router, the old default route goes only once the new one
// (and the host route it needs) is in: the kernel's route events, in order.
TEST_F(UdhcpcScriptTest, ARenewAddsTheNewRouteBeforeTheOldGoes) {
  Bind();
  const std::string log = "/run/monitor";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const char* argv[] = {"ip", "-o", "monitor", "route", nullptr};
  pid_t monitor;
  const int spawned =
      posix_spawnp(&monitor, "ip", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0) << std::strerror(spawned);
  // A marker route before and after: the monitor listens, and has seen everything. It
  // may start listening after a first marker: that one is made again until it shows.
  const auto seen = [&log](const char* line, int ms) {
    return kolvtest::WaitFor(
        [&] { return ("\n" + ReadFile(log)).find(std::string("\n") + line) != std::string::npos; },
        ms);
  };
  bool started = false;
  for (int i = 0; i < 60 && !started; ++i) {
    kolvtest::Sh("ip route del 198.51.100.1/32 dev va 2>/dev/null");
    started = kolvtest::Sh("ip route add 198.51.100.1/32 dev va") == 0 &&
              seen("198.51.100.1 dev va", 500);
  }
  const int rc = started ? Event("renew", "ip=10.5.0.9 mask=24 router=10.2.2.1") : -1;
  const bool ended = kolvtest::Sh("ip route del 198.51.100.1/32 dev va") == 0 &&
                     seen("Deleted 198.51.100.1 dev va", 10000);
  kill(monitor, SIGTERM);
  waitpid(monitor, nullptr, 0);
  ASSERT_TRUE(started && ended) << ReadFile(log);
  ASSERT_EQ(rc, 0) << ReadFile("/run/err");
  const std::string events = ReadFile(log);
  const size_t host = events.find("\n10.2.2.1 dev va proto dhcp scope link");
  const size_t added = events.find("\ndefault via 10.2.2.1 dev va");
  const size_t deleted = events.find("\nDeleted default via 10.5.0.1 dev va");
  ASSERT_NE(host, std::string::npos) << events;
  ASSERT_NE(added, std::string::npos) << events;
  ASSERT_NE(deleted, std::string::npos) << events;
  EXPECT_LT(host, added) << events;
  EXPECT_LT(added, deleted) << events;
}

// FIFOs where the script writes or reads: an answer, never a hang (Event's bound).
TEST_F(UdhcpcScriptTest, FifosInItsWayDoNotBlockIt) {
  ASSERT_EQ(kolvtest::Sh("mkdir -p /run/kv && mkfifo /run/kv/lease.va /run/kv/lease.va.tmp"), 0);
  ASSERT_EQ(Event("deconfig"), 0);
  ASSERT_EQ(kolvtest::Sh("mkfifo /run/kv/lease.va"), 0);
  ASSERT_EQ(Event("bound", "ip=10.5.0.9 mask=24 router=10.5.0.1"), 0) << ReadFile("/run/err");
  struct stat st {};
  ASSERT_EQ(lstat("/run/kv/lease.va", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFile("/run/kv/lease.va").substr(0, 14), "ip=\"10.5.0.9\"\n");
  EXPECT_EQ(kolvtest::ShOut("ls /run/kv"), "lease.va\nlease.va.tmp\n") << "a temporary file left";
  // The configuration, read when the run folder is not given, as a FIFO.
  kolvtest::MakeWritable("/etc");
  ASSERT_EQ(kolvtest::Sh("rm -f /etc/kolvnet.conf && mkfifo /etc/kolvnet.conf"), 0);
  const int rc = kolvtest::Sh(
      "timeout 60 env -i PATH=\"$PATH\" interface=va ip=10.5.0.9 " +
      std::string(std::getenv("KOLVSYS_NETCTL") ? "KOLVSYS_NETCTL=\"$KOLVSYS_NETCTL\" " : "") +
      KOLVSYS_TEST_SCRIPT " renew 2>/run/err");
  unlink("/etc/kolvnet.conf");
  EXPECT_EQ(rc, 1);
  EXPECT_NE(ReadFile("/run/err").find("cannot read /etc/kolvnet.conf"), std::string::npos)
      << ReadFile("/run/err");
}

TEST_F(UdhcpcScriptTest, WithoutTheToolItSaysSo) {
  if (std::getenv("KOLVSYS_NETCTL")) GTEST_SKIP() << "KOLVSYS_NETCTL names the tool";
  // A copy of the script in a folder without kolv-netctl; no tool at the installed path.
  ASSERT_EQ(kolvtest::Sh("mkdir -p /run/alone && cp " KOLVSYS_TEST_SCRIPT " /run/alone/ && "
                         "sed -i 's|netctl=\"/[^\"]*/kolv-netctl\"|netctl=/run/none/kolv-netctl|' "
                         "/run/alone/udhcpc.script && grep -q /run/none /run/alone/udhcpc.script"),
            0);
  EXPECT_EQ(Event("bound", "ip=10.5.0.9", "/run/alone/udhcpc.script"), 1);
  EXPECT_NE(ReadFile("/run/err")
                .find("kolv-netctl is neither beside /run/alone/udhcpc.script nor at "
                      "/run/none/kolv-netctl"),
            std::string::npos)
      << ReadFile("/run/err");
  EXPECT_EQ(Addrs(), "");
}

}  // namespace
