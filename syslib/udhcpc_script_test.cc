// The udhcpc event script, run as udhcpc runs it, on a veth in the test's namespace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "sandbox.h"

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
    if (kolvtest::InSandbox()) kolvtest::Sh("ip link del va 2>/dev/null");
  }
  // Runs the script for `event` with udhcpc's environment `env` (and the test's
  // KOLVSYS_NETCTL, which a cross build sets); its stderr goes to /run/err.
  int Event(const std::string& event, const std::string& env = "",
            const std::string& script = KOLVSYS_TEST_SCRIPT) {
    const char* netctl = std::getenv("KOLVSYS_NETCTL");
    return kolvtest::Sh("env -i PATH=\"$PATH\" KOLVSYS_RUN_DIR=/run/kv interface=va " +
                        (netctl ? "KOLVSYS_NETCTL='" + std::string(netctl) + "' " : "") + env +
                        " " + script + " " + event + " 2>/run/err");
  }
  std::string Addrs() { return kolvtest::ShOut("ip -4 -o addr show dev va | awk '{print $4}'"); }
  std::string Routes() { return kolvtest::ShOut("ip route show default dev va"); }
};

TEST_F(UdhcpcScriptTest, BoundRenewAndDeconfig) {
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
  EXPECT_EQ(record.substr(record.size() - 2), "\"\n") << record;

  // A renewal of the same address flushes nothing: an address added meanwhile stays.
  ASSERT_EQ(kolvtest::Sh("ip addr add 10.5.0.200/24 dev va"), 0);
  ASSERT_EQ(Event("renew", lease), 0);
  EXPECT_EQ(Addrs(), "10.5.0.9/24\n10.5.0.200/24\n");

  // Another address replaces the old ones; one router, one route.
  ASSERT_EQ(Event("bound", "ip=10.6.0.7 mask=16 router=10.6.0.1 lease=60 serverid=10.6.0.1"), 0);
  EXPECT_EQ(Addrs(), "10.6.0.7/16\n");
  EXPECT_EQ(Routes(), "default via 10.6.0.1 \n");

  ASSERT_EQ(Event("deconfig"), 0);
  EXPECT_EQ(Addrs(), "");
  EXPECT_EQ(Routes(), "");
  EXPECT_NE(access("/run/kv/lease.va", F_OK), 0);
  // Events it does not act on succeed.
  EXPECT_EQ(Event("leasefail"), 0);
  EXPECT_EQ(Event("nak"), 0);
}

TEST_F(UdhcpcScriptTest, BadLeasesAreRefusedWithoutATrace) {
  ASSERT_EQ(Event("deconfig"), 0);  // as udhcpc starts: the link comes up
  ASSERT_EQ(Event("bound", "ip=10.5.0.9 mask=24 router=10.5.0.1 lease=600 serverid=10.5.0.1"), 0);
  const std::string record = ReadFile("/run/kv/lease.va");
  const struct {
    const char* name;
    const char* env;
    const char* error;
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
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Event("renew", c.env), 2) << c.name;
    EXPECT_NE(ReadFile("/run/err").find(std::string("lease renew va: ") + c.error),
              std::string::npos)
        << c.name << ": " << ReadFile("/run/err");
    EXPECT_EQ(Addrs(), "10.5.0.9/24\n") << c.name;
    EXPECT_EQ(Routes(), "default via 10.5.0.1 \n") << c.name;
    EXPECT_EQ(ReadFile("/run/kv/lease.va"), record) << c.name;
  }
  // An unreachable router: the address and the record are set, the failure reported.
  EXPECT_EQ(Event("bound", "ip=10.5.0.9 mask=24 router='192.0.2.1 10.5.0.3'"), 1);
  EXPECT_NE(ReadFile("/run/err").find("cannot set the default routes via 192.0.2.1 10.5.0.3"),
            std::string::npos)
      << ReadFile("/run/err");
  EXPECT_EQ(Routes(), "default via 10.5.0.3 metric 1 \n");
  EXPECT_EQ(ReadFile("/run/kv/lease.va").substr(0, 14), "ip=\"10.5.0.9\"\n");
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
