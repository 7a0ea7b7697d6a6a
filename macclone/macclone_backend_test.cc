// SPDX-License-Identifier: Apache-2.0
// The module's configuration reads and writes and its ifconfig command, run against a
// system library: the fake one, and libkolvsys on a veth interface in the test's own
// network namespace. One source, built once per backend.
#include "macclone_backend.h"

#include <gmock/gmock.h>

#include "case_name.h"
#include "fake_webapi.h"
#include "macclone_handler.h"
#include "sandbox.h"
#include "syslog_capture.h"

namespace {

using ::testing::ElementsAre;

constexpr const char* kFactoryMac = "02fac7000001";
constexpr const char* kFactory = "02:fa:c7:00:00:01";
constexpr const char* kRedirect =
    R"(success {"auth_key":"","ip_list":[],"port":"","redirect":true,"secure":false})";
constexpr const char* kFailed = "error 4300 null";

std::vector<std::string> Call(const char* method, const std::string& params) {
  for (const APITableEntry* row = GetAPITable(); row->apiName; ++row) {
    if (std::string(row->methodName) != method) continue;
    kolvfake::RecordingRequest request(params);
    kolvfake::RecordingResponse response;
    row->entryFunc(&request, &response);
    return response.Texts();
  }
  ADD_FAILURE() << "no method " << method;
  return {};
}

std::string SetOn(const std::string& ifname, const std::string& mac) {
  return R"({"ifname": ")" + ifname + R"(", "enabled": true, "mac": ")" + mac + R"("})";
}
std::string SetOff(const std::string& ifname) {
  return R"({"ifname": ")" + ifname + R"(", "enabled": false})";
}
std::string GetAnswer(const std::string& ifname, const std::string& mac) {
  return R"(success {"enabled":)" + std::string(mac.empty() ? "false" : "true") + R"(,"ifname":")" +
         ifname + R"(","mac":")" + mac + R"("})";
}

// The value stored under `key` in the configuration, read through the library.
std::string Stored(const std::string& key) {
  char value[64] = {};
  EXPECT_GE(ORVACFileGetKeyValue("/etc/kolvinfo.conf", key.c_str(), value, sizeof value, 0), 0);
  return value;
}

struct InterfaceCase {
  const char* name = nullptr;
  std::string ifname{};  // its factory MAC file is kolv_mac_address1
  bool up = false;
  bool manual = false;
};

class BackendTest : public ::testing::TestWithParam<InterfaceCase> {
 protected:
  void SetUp() override {
    KOLV_REQUIRE_SANDBOX();
    kolvfake::ClearLogs();
    kolvtest::MakeWritable("/etc");
    kolvtest::PutFile("/etc/kolvinfo.conf", "# kept as it is\n");
    kolvtest::MakeWritable("/proc/sys/kernel", true);
    kolvtest::PutFile("/proc/sys/kernel/kolv_mac_address1", std::string(kFactoryMac) + "\n");
    const InterfaceCase& c = GetParam();
    const std::string why = macclone_backend::MakeInterface(c.ifname, c.up, c.manual);
    ASSERT_EQ(why, "");
  }
  void TearDown() override {
    if (kolvtest::InSandbox()) macclone_backend::RemoveInterface(GetParam().ifname);
  }
};

// An interface that is down, or configured manually, is switched within the request:
// the address is on the interface and the setting in the configuration when the answer
// comes, and turning cloning off restores the factory address.
TEST_P(BackendTest, ImmediateSwitchOnAndOff) {
  const std::string& ifname = GetParam().ifname;
  const std::string key = ("macclone_" + ifname).substr(0, 19);
  EXPECT_THAT(Call("get", R"({"ifname": ")" + ifname + R"("})"),
              ElementsAre(GetAnswer(ifname, "")));

  EXPECT_THAT(Call("set", SetOn(ifname, "02AAbbCCddEE")), ElementsAre(kRedirect));
  EXPECT_EQ(macclone_backend::InterfaceMac(ifname), "02:aa:bb:cc:dd:ee");
  EXPECT_EQ(Stored(key), "02AAbbCCddEE");
  EXPECT_THAT(Call("get", R"({"ifname": ")" + ifname + R"("})"),
              ElementsAre(GetAnswer(ifname, "02AAbbCCddEE")));
  // The same setting once more changes nothing.
  EXPECT_THAT(Call("set", SetOn(ifname, "02AAbbCCddEE")), ElementsAre("success null"));

  EXPECT_THAT(Call("set", SetOff(ifname)), ElementsAre(kRedirect));
  EXPECT_EQ(macclone_backend::InterfaceMac(ifname), kFactory);
  EXPECT_EQ(Stored(key), "");
  EXPECT_THAT(Call("get", R"({"ifname": ")" + ifname + R"("})"),
              ElementsAre(GetAnswer(ifname, "")));
  EXPECT_THAT(Call("set", SetOff(ifname)), ElementsAre("success null"));
}

// An address that ifconfig refuses leaves the interface and the stored setting as they
// were.
TEST_P(BackendTest, RefusedAddressChangesNothing) {
  const std::string& ifname = GetParam().ifname;
  const std::string key = ("macclone_" + ifname).substr(0, 19);
  ASSERT_THAT(Call("set", SetOn(ifname, "02aabbccddee")), ElementsAre(kRedirect));
  kolvfake::ClearLogs();
  macclone_backend::RefuseAddress("01aabbccddee");

  EXPECT_THAT(Call("set", SetOn(ifname, "01aabbccddee")), ElementsAre(kFailed, kFailed, kFailed));
  const std::vector<std::string> logs = kolvfake::LogTexts("macclone_handler.cpp");
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back(), "Error when set mac by ifconfig");
  EXPECT_EQ(macclone_backend::InterfaceMac(ifname), "02:aa:bb:cc:dd:ee");
  EXPECT_EQ(Stored(key), "02aabbccddee");
}

INSTANTIATE_TEST_SUITE_P(
    Interfaces, BackendTest,
    ::testing::Values(
        InterfaceCase{.name = "Down", .ifname = "eth0"},
        InterfaceCase{.name = "DownStatic", .ifname = "eth0", .manual = true},
        InterfaceCase{.name = "UpStatic", .ifname = "eth0", .up = true, .manual = true},
        // A name of 14 characters: its clone key is cut to 19.
        InterfaceCase{.name = "LongName", .ifname = "eth0longername", .up = true, .manual = true}),
    kolvtest::CaseName());

// Names that agree in their first 10 characters share one stored setting.
class SharedKeyTest : public BackendTest {};

TEST_P(SharedKeyTest, ReadsTheCutKey) {
  ASSERT_THAT(Call("set", SetOn("eth0longername", "02aabbccddee")), ElementsAre(kRedirect));
  EXPECT_EQ(Stored("macclone_eth0longer"), "02aabbccddee");
  EXPECT_THAT(Call("get", R"({"ifname": "eth0longerXY"})"),
              ElementsAre(GetAnswer("eth0longerXY", "02aabbccddee")));
}

INSTANTIATE_TEST_SUITE_P(Interfaces, SharedKeyTest,
                         ::testing::Values(InterfaceCase{.name = "LongName",
                                                         .ifname = "eth0longername"}),
                         kolvtest::CaseName());

}  // namespace
