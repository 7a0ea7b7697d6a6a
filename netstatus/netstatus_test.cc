// SPDX-License-Identifier: Apache-2.0
// The status module against libkolvsys: a veth pair in the test's own network
// namespace, the appliance's files at their paths inside the test's sandbox.
#include "netstatus.h"

#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "emulation.h"
#include "fake_webapi.h"
#include "sandbox.h"

namespace {

using kolvfake::JsonText;
using kolvfake::ParseJson;
using ::testing::ElementsAre;

// Runs one method with `params` and returns its reports.
std::vector<std::string> Call(APIEntryFunc func, const std::string& params = "{}") {
  kolvfake::RecordingRequest request(params);
  kolvfake::RecordingResponse response;
  func(&request, &response);
  return response.Texts();
}

// The success payload of a call; the test fails on anything else.
Json::Value Data(APIEntryFunc func, const std::string& params = "{}") {
  const std::vector<std::string> texts = Call(func, params);
  EXPECT_EQ(texts.size(), 1u) << params;
  if (texts.size() != 1 || texts[0].rfind("success ", 0) != 0) {
    ADD_FAILURE() << (texts.empty() ? "no report" : texts[0]);
    return Json::Value();
  }
  return ParseJson(texts[0].substr(8));
}

APIEntryFunc Method(const char* name) {
  for (const APITableEntry* row = GetAPITable(); row->apiName; ++row)
    if (std::string(row->methodName) == name) return row->entryFunc;
  return nullptr;
}

class NetStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KOLV_REQUIRE_SANDBOX();
    kolvtest::MakeWritable("/etc");
    kolvtest::MakeWritable("/run", true);
    kolvtest::MakeWritable("/var/log", true);
    kolvtest::MakeWritable("/proc/sys/kernel", true);
    kolvtest::PutFile("/etc/kolvnet.conf",
                      "interfaces=\"eth0 eth1\"\neth0_role=\"wan\"\neth0_proto=\"dhcp\"\n"
                      "eth1_role=\"lan\"\neth1_proto=\"static\"\nrun_dir=\"/run/kv\"\n"
                      "state_dir=\"/run/kv/state\"\n");
    kolvtest::PutFile("/etc/kolvinfo.conf", "macclone_eth0=\"026b6f0000a1\"\n");
    kolvtest::PutFile("/proc/sys/kernel/kolv_mac_address1", "026B6F000010\n");
    kolvtest::PutFile("/proc/sys/kernel/kolv_mac_address2", "026b6f000011\n");
    ASSERT_TRUE(mkdir("/run/kv", 0755) == 0 || errno == EEXIST);
    ASSERT_EQ(kolvtest::Sh("ip link add eth0 address 02:6b:6f:00:00:a1 type veth peer name isp0 && "
                           "ip link add eth1 address 02:6b:6f:00:00:11 type veth peer name pc0"),
              0);
  }
  void TearDown() override {
    if (kolvtest::InSandbox())
      kolvtest::Sh("ip link del eth0 2>/dev/null; ip link del eth1 2>/dev/null");
  }
};

TEST_F(NetStatusTest, TableServesFourMethodsOfOneApi) {
  const char* const names[] = {"list", "get", "log", "neighbours"};
  const APITableEntry* row = GetAPITable();
  EXPECT_EQ(row, gTable);
  for (const char* name : names) {
    EXPECT_STREQ(row->apiName, "KOLV.Core.Network.Status");
    EXPECT_EQ(row->version, 1);
    EXPECT_STREQ(row->methodName, name);
    EXPECT_NE(row->entryFunc, nullptr);
    ++row;
  }
  EXPECT_EQ(row->apiName, nullptr);
}

TEST_F(NetStatusTest, ListGivesRoleAndProto) {
  EXPECT_EQ(JsonText(Data(Method("list"))),
            R"({"interfaces":[{"ifname":"eth0","proto":"dhcp","role":"WAN"},)"
            R"({"ifname":"eth1","proto":"static","role":"LAN"}]})");
}

TEST_F(NetStatusTest, GetShowsLinkMacsSettingAddressAndLease) {
  // Down, nothing configured on it yet: the cloned MAC is on, no lease.
  Json::Value d = Data(Method("get"), R"({"ifname": "eth0"})");
  const long long now = time(nullptr);
  EXPECT_LE(std::llabs(d["time"].asInt64() - now), 2);
  d.removeMember("time");
  EXPECT_EQ(
      JsonText(d),
      R"({"clone":{"enabled":true,"mac":"026b6f0000a1"},"factory_mac":"026b6f000010",)"
      R"("ifname":"eth0","ipv4":null,)"
      R"("ipv6":{"addresses":[],"default_router":null,"duid":"00:03:00:01:02:6b:6f:00:00:a1",)"
      R"("lease":null,"link_local":null},"last_switch":null,"lease":null,)"
      R"("link":{"carrier":false,"up":false},)"
      R"("mac":"026b6f0000a1","probe_timeout_ms":3000,"proto":"dhcp","role":"WAN"})");

  // Up with a carrier, an address, a gateway and the lease its client recorded.
  ASSERT_EQ(kolvtest::Sh("ip link set isp0 up && ip link set eth0 up && "
                         "ip addr add 10.77.0.150/24 dev eth0 && "
                         "ip route add default via 10.77.0.1 dev eth0"),
            0);
  kolvtest::PutFile("/run/kv/lease.eth0",
                    "ip=\"10.77.0.150\"\nmask=\"24\"\nrouter=\"10.77.0.1\"\nlease=\"600\"\n"
                    "serverid=\"10.77.0.1\"\nobtained=\"1766400000\"\n");
  ASSERT_TRUE(kolvtest::WaitFor(
      [] { return Data(Method("get"), R"({"ifname": "eth0"})")["link"]["carrier"].asBool(); },
      3000));
  d = Data(Method("get"), R"({"ifname": "eth0"})");
  EXPECT_EQ(JsonText(d["link"]), R"({"carrier":true,"up":true})");
  EXPECT_EQ(JsonText(d["ipv4"]), R"({"address":"10.77.0.150","gateway":"10.77.0.1","prefix":24})");
  EXPECT_EQ(JsonText(d["lease"]),
            R"({"address":"10.77.0.150","expires":1766400600,"obtained":1766400000,)"
            R"("seconds":600,"server":"10.77.0.1"})");

  // The LAN: static, cloning off, its factory MAC in use.
  d = Data(Method("get"), R"({"ifname": "eth1"})");
  EXPECT_EQ(JsonText(d["clone"]), R"({"enabled":false,"mac":""})");
  EXPECT_EQ(d["mac"].asString(), "026b6f000011");
  EXPECT_EQ(d["factory_mac"].asString(), "026b6f000011");
  EXPECT_EQ(d["role"].asString(), "LAN");
  EXPECT_TRUE(d["lease"].isNull());

  // A factory file that is missing or holds no MAC: null, the rest as before.
  kolvtest::PutFile("/proc/sys/kernel/kolv_mac_address2", "not a mac\n");
  EXPECT_TRUE(Data(Method("get"), R"({"ifname": "eth1"})")["factory_mac"].isNull());
  unlink("/proc/sys/kernel/kolv_mac_address2");
  EXPECT_TRUE(Data(Method("get"), R"({"ifname": "eth1"})")["factory_mac"].isNull());
}

TEST_F(NetStatusTest, Ipv6ShowsAddressesRouterDuidAndLease) {
  ASSERT_EQ(kolvtest::Sh("sysctl -qw net.ipv6.conf.eth0.addr_gen_mode=0 && ip link set isp0 up && "
                         "ip link set eth0 up && "
                         "ip -6 addr add fd00:77::15e/128 dev eth0 valid_lft 600 preferred_lft 300 "
                         "nodad && ip -6 route add default via fe80::1 dev eth0"),
            0);
  kolvtest::PutFile("/run/kv/lease6.eth0",
                    "address=\"fd00:77::15e\"\nprefix_len=\"128\"\nt1=\"300\"\nt2=\"525\"\n"
                    "obtained=\"1766400000\"\ndelegated_prefix=\"2001:db8:1::/56\"\n");
  Json::Value v6 = Data(Method("get"), R"({"ifname": "eth0"})")["ipv6"];
  EXPECT_EQ(v6["link_local"].asString(), "fe80::6b:6fff:fe00:a1");
  EXPECT_EQ(v6["default_router"].asString(), "fe80::1");
  EXPECT_EQ(v6["duid"].asString(), "00:03:00:01:02:6b:6f:00:00:a1");
  ASSERT_EQ(v6["addresses"].size(), 1u);
  EXPECT_EQ(v6["addresses"][0]["address"].asString(), "fd00:77::15e");
  EXPECT_EQ(v6["addresses"][0]["prefix_len"].asInt(), 128);
  EXPECT_GT(v6["addresses"][0]["valid_s"].asInt(), 590);
  EXPECT_LE(v6["addresses"][0]["preferred_s"].asInt(), 300);
  EXPECT_EQ(JsonText(v6["lease"]),
            R"({"address":"fd00:77::15e","delegated_prefix":"2001:db8:1::/56",)"
            R"("obtained":1766400000,"t1":300,"t2":525})");
  // The LAN runs no DHCPv6: no DUID, no lease.
  v6 = Data(Method("get"), R"({"ifname": "eth1"})")["ipv6"];
  EXPECT_TRUE(v6["duid"].isNull());
  EXPECT_TRUE(v6["lease"].isNull());
}

TEST_F(NetStatusTest, NeighboursListTheLansDevices) {
  KOLV_SKIP_IF(kolvtest::NeighbourDumpReason());
  ASSERT_EQ(
      kolvtest::Sh("ip link set pc0 up && ip link set eth1 up && ip link set isp0 up && "
                   "ip link set eth0 up && "
                   "ip neigh add 192.168.77.100 lladdr 02:6b:6f:00:00:a1 dev eth1 nud reachable && "
                   "ip -6 neigh add fd00:1::100 lladdr 02:6b:6f:00:00:a2 dev eth1 nud stale && "
                   "ip neigh add 10.77.0.1 lladdr 02:6b:6f:00:00:f0 dev eth0 nud permanent"),
      0);
  const auto mine = [](const Json::Value& list) {
    std::vector<std::string> out;  // the entries this test made, in the order given
    for (const Json::Value& n : list["neighbours"])
      if (n["address"].asString().find("fe80") != 0 && n["address"].asString().find("ff02") != 0)
        out.push_back(JsonText(n));
    return out;
  };
  EXPECT_THAT(
      mine(Data(Method("neighbours"))),
      ElementsAre(
          R"({"address":"192.168.77.100","family":"ipv4","ifname":"eth1","mac":"026b6f0000a1","state":"reachable"})",
          R"({"address":"fd00:1::100","family":"ipv6","ifname":"eth1","mac":"026b6f0000a2","state":"stale"})"));
  EXPECT_THAT(
      mine(Data(Method("neighbours"), R"({"ifname": "eth0"})")),
      ElementsAre(
          R"({"address":"10.77.0.1","family":"ipv4","ifname":"eth0","mac":"026b6f0000f0","state":"permanent"})"));
  EXPECT_THAT(Call(Method("neighbours"), R"({"ifname": 7})"),
              ElementsAre(R"(error 4302 "ifname")"));
  EXPECT_THAT(Call(Method("neighbours"), R"({"ifname": "nosuch0"})"),
              ElementsAre("error 4300 null"));
}

TEST_F(NetStatusTest, LastSwitchIsTheWatchsRecord) {
  const auto last = [] { return Data(Method("get"), R"({"ifname": "eth0"})")["last_switch"]; };
  EXPECT_TRUE(last().isNull()) << "no switch yet";
  ASSERT_EQ(mkdir("/run/kv/state", 0755), 0);
  const std::string record =
      "from=\"02:6b:6f:00:00:10\"\nto=\"02:6b:6f:00:00:a1\"\nclone=\"\"\nclone_stored=\"1\"\n"
      "started=\"1766400000\"\nsince=\"1766400000\"\ndeadline=\"1766400045\"\n";
  kolvtest::PutFile("/run/kv/state/switch.eth0",
                    "result=\"watching\"\n" + record + "ended=\"0\"\nreason=\"\"\n");
  EXPECT_EQ(JsonText(last()),
            R"({"deadline":1766400045,"ended":null,"from":"026b6f000010","reason":"",)"
            R"("result":"watching","started":1766400000,"to":"026b6f0000a1"})");
  const std::string why =
      "no DHCP lease for 02:6b:6f:00:00:a1 on eth0 within 45 s after the switch; reverted to "
      "02:6b:6f:00:00:10";
  kolvtest::PutFile(
      "/run/kv/state/switch.eth0",
      "result=\"reverted\"\n" + record + "ended=\"1766400046\"\nreason=\"" + why + "\"\n");
  const Json::Value sw = last();
  EXPECT_EQ(sw["result"].asString(), "reverted");
  EXPECT_EQ(sw["ended"].asInt64(), 1766400046);
  EXPECT_EQ(sw["reason"].asString(), why);

  // A record that cannot be read is none; the rest of the status still answers.
  kolvtest::PutFile("/run/kv/state/switch.eth0", "garbage\n");
  const Json::Value d = Data(Method("get"), R"({"ifname": "eth0"})");
  EXPECT_TRUE(d["last_switch"].isNull());
  EXPECT_EQ(d["mac"].asString(), "026b6f0000a1");
}

TEST_F(NetStatusTest, ErrorsFollowTheHostsConventions) {
  struct Case {
    const char* method;
    const char* params;
    const char* report;
  } cases[] = {
      {.method = "get", .params = "{}", .report = R"(error 4302 "ifname")"},
      {.method = "get", .params = R"({"ifname": 0})", .report = R"(error 4302 "ifname")"},
      {.method = "get", .params = R"({"ifname": "nosuch0"})", .report = "error 4300 null"},
      {.method = "get", .params = R"({"ifname": "../eth0"})", .report = "error 4300 null"},
      {.method = "log", .params = R"({"cursor": 5})", .report = R"(error 4302 "cursor")"},
      {.method = "log", .params = R"({"cursor": "12:x"})", .report = R"(error 4302 "cursor")"},
      {.method = "log",
       .params = R"({"cursor": "99999999999999999999999:1"})",
       .report = R"(error 4302 "cursor")"},
      {.method = "log", .params = R"({"limit": -1})", .report = R"(error 4302 "limit")"},
      {.method = "log", .params = R"({"limit": 1001})", .report = R"(error 4302 "limit")"},
      {.method = "log", .params = R"({"limit": "5"})", .report = R"(error 4302 "limit")"},
      {.method = "log", .params = R"({"host_only": 1})", .report = R"(error 4302 "host_only")"},
  };
  for (const Case& c : cases)
    EXPECT_THAT(Call(Method(c.method), c.params), ElementsAre(c.report)) << c.method << c.params;
  // An unreadable stored setting fails the call rather than showing "off".
  ASSERT_EQ(kolvtest::Sh("rm /etc/kolvinfo.conf && mkdir /etc/kolvinfo.conf"), 0);
  EXPECT_THAT(Call(Method("get"), R"({"ifname": "eth0"})"), ElementsAre("error 4300 null"));
}

TEST_F(NetStatusTest, LogGivesTheNewestLinesFromACursorOn) {
  const std::string me = program_invocation_short_name;
  Json::Value d = Data(Method("log"));
  EXPECT_EQ(JsonText(d), R"({"cursor":"","gap":false,"lines":[],"truncated":false})")
      << "no log yet";

  kolvtest::PutFile("/var/log/messages",
                    "Dec 22 10:00:00 appliance user.err " + me +
                        ": first\n"
                        "Dec 22 10:00:01 appliance daemon.info udhcpc[7]: sending discover\n"
                        "Dec 22 10:00:02 appliance user.info " +
                        me + "[" + std::to_string(getpid()) + "]: second\n");
  d = Data(Method("log"), R"({"limit": 2})");
  ASSERT_EQ(d["lines"].size(), 2u);
  EXPECT_EQ(d["lines"][0].asString(),
            "Dec 22 10:00:01 appliance daemon.info udhcpc[7]: sending discover");
  EXPECT_TRUE(d["truncated"].asBool());
  const std::string cursor = d["cursor"].asString();
  EXPECT_THAT(cursor, ::testing::MatchesRegex("[0-9]+:[0-9]+"));

  // Only this host's lines; then what came after the cursor.
  d = Data(Method("log"), R"({"host_only": true})");
  EXPECT_EQ(JsonText(d["lines"]), "[\"Dec 22 10:00:00 appliance user.err " + me +
                                      ": first\",\"Dec 22 10:00:02 " + "appliance user.info " + me +
                                      "[" + std::to_string(getpid()) + "]: second\"]");
  EXPECT_EQ(Data(Method("log"), R"({"cursor": ")" + cursor + R"("})")["lines"].size(), 0u);
  ASSERT_EQ(
      kolvtest::Sh("echo 'Dec 22 10:00:03 appliance user.err other: third' >> /var/log/messages"),
      0);
  d = Data(Method("log"), R"({"cursor": ")" + cursor + R"(", "host_only": true})");
  EXPECT_EQ(d["lines"].size(), 0u) << "another program's line";
  d = Data(Method("log"), R"({"cursor": ")" + cursor + R"("})");
  EXPECT_EQ(JsonText(d["lines"]), R"(["Dec 22 10:00:03 appliance user.err other: third"])");
  EXPECT_FALSE(d["gap"].asBool());
  // A cursor whose file is gone: what is there, and the gap said.
  d = Data(Method("log"), R"({"cursor": "1:0"})");
  EXPECT_EQ(d["lines"].size(), 4u);
  EXPECT_TRUE(d["gap"].asBool());
}

}  // namespace
