// SPDX-License-Identifier: Apache-2.0
// The `set` method: validation, the apply decision, the deferred switch and the
// handler's lifetime. The interface is eth0, whose factory MAC file is
// /proc/sys/kernel/kolv_mac_address1 in the sandbox.
#include <gmock/gmock.h>

#include "macclone_testing.h"

#if defined(__SANITIZE_ADDRESS__)
#define MACCLONE_TEST_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MACCLONE_TEST_LSAN 1
#endif
#endif
#if defined(MACCLONE_TEST_LSAN)
#include <sanitizer/lsan_interface.h>
#endif

namespace macclone_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr const char* kFactory = "00aabbccdd01";
const std::string kInfo = "KOLVNetIFGetInfoEx eth0|0";
const std::string kRead = "ORVACFileGetKeyValue /etc/kolvinfo.conf|macclone_eth0|20|0";
const std::string kDhcp = "KOLVIGetDHCPTestNetInfo";
const std::string kStop = "ORVAServiceStopBeforeIPChange";
const std::string kSetCard = "KOLVNetSetCard1 0";
const std::string kNetService = "ORVANetService 0x200000|3";
const std::string kFailed = "error 4300 null";

std::string Exec(const std::string& mac) { return "ORVACExec /sbin/ifconfig|eth0|hw|ether|" + mac; }
std::string Write(const std::string& value) {
  return "ORVACFileSetKeyValue /etc/kolvinfo.conf|macclone_eth0|" + value + "|0";
}

// The eight lines that ApplyMACClone logs first, for eth0.
std::vector<std::string> Diag(const std::string& mac, const std::string& old, bool on, bool onOld,
                              bool active, bool manual) {
  auto yn = [](bool b) { return std::string(b ? "yes" : "no"); };
  return {"_strIfname = eth0",
          "_strMAC = " + mac,
          "_strMACOld = " + old,
          std::string("_strMACOrig = ") + kFactory,
          "_blEnabledMACClone is " + yn(on),
          "_blEnabledMACCloneOld is " + yn(onOld),
          "_NetInfo.blActive is " + yn(active),
          "_NetInfo.blManual is " + yn(manual)};
}

std::vector<std::string> Cat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What the system library returns during the request.
struct Results {
  int info = 0;
  int read = 0;
  int exec = 0;
  int write = 0;
  int dhcp = 0;
};

class SetTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    if (!kolvtest::InSandbox())
      GTEST_SKIP() << "needs private namespaces: " << kolvtest::SandboxUnavailableReason();
    PutFactoryMac(1, std::string(kFactory) + "\n");
  }
  void Store(const char* value) {
    if (value) kolvfake::Sys().store[{"/etc/kolvinfo.conf", "macclone_eth0"}] = value;
  }
  std::string Stored() { return kolvfake::Sys().store[{"/etc/kolvinfo.conf", "macclone_eth0"}]; }
  void Script(const Results& r, bool active, bool manual) {
    kolvfake::FakeSys& sys = kolvfake::Sys();
    sys.ifGetInfoResult = r.info;
    sys.getKeyResult = r.read;
    sys.execResult = r.exec;
    sys.setKeyResult = r.write;
    sys.dhcpTestResult = r.dhcp;
    sys.ifInfo.blActive = active;
    sys.ifInfo.blManual = manual;
  }
};

// ---- Validation of the parameters ----

struct CheckCase {
  const char* name = nullptr;
  const char* params = nullptr;
  std::vector<std::string> reports{};
  std::vector<std::string> logs{};
};

class SetCheckTest : public SetTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(SetCheckTest, RefusesBadParameters) {
  const CheckCase& c = GetParam();
  kolvfake::RecordingRequest request(c.params);
  kolvfake::RecordingResponse response;
  Entry("set")(&request, &response);
  EXPECT_THAT(response.Texts(), ElementsAreArray(c.reports));
  EXPECT_THAT(Logged(), ElementsAreArray(c.logs));
  EXPECT_THAT(kolvfake::Sys().Texts(), IsEmpty());
}

const std::vector<std::string> kBadIfname = {R"(error 4302 "ifname")", kFailed};
const std::vector<std::string> kBadEnabled = {R"(error 4302 "enabled")", kFailed};
const std::vector<std::string> kBadMac = {"error 4302 null", kFailed};
constexpr const char* kMacLog = "param enabled is set, but mac is not set or not a string";

INSTANTIATE_TEST_SUITE_P(
    Cases, SetCheckTest,
    ::testing::Values(
        CheckCase{.name = "NoIfname",
                  .params = R"({"enabled": false})",
                  .reports = kBadIfname,
                  .logs = {"param ifname error"}},
        CheckCase{.name = "IfnameNumber",
                  .params = R"({"ifname": 0, "enabled": false})",
                  .reports = kBadIfname,
                  .logs = {"param ifname error"}},
        CheckCase{.name = "IfnameBool",
                  .params = R"({"ifname": true, "enabled": false})",
                  .reports = kBadIfname,
                  .logs = {"param ifname error"}},
        CheckCase{.name = "IfnameNull",
                  .params = R"({"ifname": null, "enabled": false})",
                  .reports = kBadIfname,
                  .logs = {"param ifname error"}},
        CheckCase{.name = "NothingAtAll",
                  .params = R"({})",
                  .reports = kBadIfname,
                  .logs = {"param ifname error"}},
        CheckCase{.name = "VlanBeforeEnabled",
                  .params = R"({"ifname": "eth0.2"})",
                  .reports = {kFailed, kFailed},
                  .logs = {"Mac clone has not support Vlan yet."}},
        CheckCase{.name = "Vlan",
                  .params = R"({"ifname": "br0.100.1", "enabled": true, "mac": "001122334455"})",
                  .reports = {kFailed, kFailed},
                  .logs = {"Mac clone has not support Vlan yet."}},
        CheckCase{.name = "NoEnabled",
                  .params = R"({"ifname": "eth0"})",
                  .reports = kBadEnabled,
                  .logs = {"param enabled error"}},
        CheckCase{.name = "EnabledString",
                  .params = R"({"ifname": "eth0", "enabled": "true"})",
                  .reports = kBadEnabled,
                  .logs = {"param enabled error"}},
        CheckCase{.name = "EnabledNumber",
                  .params = R"({"ifname": "eth0", "enabled": 1})",
                  .reports = kBadEnabled,
                  .logs = {"param enabled error"}},
        CheckCase{.name = "EnabledNull",
                  .params = R"({"ifname": "eth0", "enabled": null})",
                  .reports = kBadEnabled,
                  .logs = {"param enabled error"}},
        CheckCase{.name = "NoMac",
                  .params = R"({"ifname": "eth0", "enabled": true})",
                  .reports = kBadMac,
                  .logs = {kMacLog}},
        CheckCase{.name = "MacNumber",
                  .params = R"({"ifname": "eth0", "enabled": true, "mac": 1122334455})",
                  .reports = kBadMac,
                  .logs = {kMacLog}},
        CheckCase{.name = "MacNull",
                  .params = R"({"ifname": "eth0", "enabled": true, "mac": null})",
                  .reports = kBadMac,
                  .logs = {kMacLog}}),
    CaseName());

// ---- The apply decision ----

struct SetCase {
  const char* name = nullptr;
  const char* params = nullptr;
  const char* stored = nullptr;  // value under macclone_eth0, nullptr: none
  bool active = false;
  bool manual = false;
  Results results{};
  std::vector<std::string> reports{};
  std::vector<std::string> logs{};
  std::vector<std::string> calls{};
  const char* probedHwAddr = nullptr;  // the address given to the DHCP test, if any
};

class SetFlowTest : public SetTest, public ::testing::WithParamInterface<SetCase> {};

TEST_P(SetFlowTest, AppliesAChange) {
  const SetCase& c = GetParam();
  Store(c.stored);
  Script(c.results, c.active, c.manual);
  kolvfake::RecordingRequest request(c.params);
  kolvfake::RecordingResponse response;

  Entry("set")(&request, &response);

  EXPECT_THAT(response.Texts(), ElementsAreArray(c.reports));
  EXPECT_THAT(Logged(), ElementsAreArray(c.logs));
  EXPECT_THAT(kolvfake::Sys().Texts(), ElementsAreArray(c.calls));
  if (c.probedHwAddr) {
    ASSERT_EQ(kolvfake::Sys().calls.size(), 3u);
    EXPECT_EQ(HwAddr(kolvfake::Sys().calls[2].card), c.probedHwAddr);
  }
  // When the answer goes out, a deferred apply has changed nothing yet.
  if (!c.reports.empty() && c.reports[0] == "callback") {
    EXPECT_EQ(Stored(), c.stored ? c.stored : "");
    EXPECT_TRUE(response.RunCallback());
  }
}

const char* const kOn = R"({"ifname": "eth0", "enabled": true, "mac": "02aabbccddee"})";
const char* const kOff = R"({"ifname": "eth0", "enabled": false})";
const std::vector<std::string> kDeferred = {"callback", kRedirect};

INSTANTIATE_TEST_SUITE_P(
    Cases, SetFlowTest,
    ::testing::Values(
        SetCase{.name = "SameSetting",
                .params = kOn,
                .stored = "02aabbccddee",
                .active = true,
                .reports = {"success null"},
                .calls = {kInfo, kRead}},
        SetCase{.name = "BothOff",
                .params = kOff,
                .active = true,
                .reports = {"success null"},
                .calls = {kInfo, kRead}},
        SetCase{.name = "OffAndEmptyValueStored",
                .params = kOff,
                .stored = "",
                .reports = {"success null"},
                .calls = {kInfo, kRead}},
        SetCase{.name = "MacIgnoredWhenOff",
                .params = R"({"ifname": "eth0", "enabled": false, "mac": "02aabbccddee"})",
                .reports = {"success null"},
                .calls = {kInfo, kRead}},
        SetCase{.name = "InactiveImmediate",
                .params = kOn,
                .reports = {kRedirect},
                .logs = Diag("02aabbccddee", "", true, false, false, false),
                .calls = {kInfo, kRead, Exec("02aabbccddee"), Write("02aabbccddee")}},
        SetCase{.name = "InactiveManualImmediate",
                .params = kOn,
                .manual = true,
                .reports = {kRedirect},
                .logs = Diag("02aabbccddee", "", true, false, false, true),
                .calls = {kInfo, kRead, Exec("02aabbccddee"), Write("02aabbccddee")}},
        SetCase{.name = "ActiveManualImmediate",
                .params = kOn,
                .active = true,
                .manual = true,
                .reports = {kRedirect},
                .logs = Diag("02aabbccddee", "", true, false, true, true),
                .calls = {kInfo, kRead, Exec("02aabbccddee"), Write("02aabbccddee")}},
        SetCase{.name = "LetterCaseIsAChange",
                .params = kOn,
                .stored = "02AABBCCDDEE",
                .reports = {kRedirect},
                .logs = Diag("02aabbccddee", "02AABBCCDDEE", true, true, false, false),
                .calls = {kInfo, kRead, Exec("02aabbccddee"), Write("02aabbccddee")}},
        SetCase{.name = "OffImmediateRestoresFactory",
                .params = kOff,
                .stored = "02aabbccddee",
                .manual = true,
                .reports = {kRedirect},
                .logs = Diag("", "02aabbccddee", false, true, false, true),
                .calls = {kInfo, kRead, Exec(kFactory), Write("")}},
        SetCase{.name = "ColonsReachTheCommand",
                .params = R"({"ifname": "eth0", "enabled": true, "mac": "02:aa:bb:cc:dd:ee"})",
                .reports = {kRedirect},
                .logs = Diag("02:aa:bb:cc:dd:ee", "", true, false, false, false),
                .calls = {kInfo, kRead, Exec("02:aa:bb:cc:dd:ee"), Write("02:aa:bb:cc:dd:ee")}},
        SetCase{
            .name = "ActiveDhcpDeferred",
            .params = kOn,
            .active = true,
            .reports = kDeferred,
            .logs = Cat(Diag("02aabbccddee", "", true, false, true, false), {"2:aa:bb:cc:dd:ee"}),
            .calls = {kInfo, kRead, kDhcp},
            .probedHwAddr = "02:aa:bb:cc:dd:ee"},
        SetCase{
            .name = "DeferredOffProbesTheFactoryMac",
            .params = kOff,
            .stored = "02aabbccddee",
            .active = true,
            .reports = kDeferred,
            .logs = Cat(Diag("", "02aabbccddee", false, true, true, false), {"0:aa:bb:cc:dd:1"}),
            .calls = {kInfo, kRead, kDhcp},
            .probedHwAddr = "00:aa:bb:cc:dd:01"},
        SetCase{
            .name = "DhcpTestOtherNegativeIsSuccess",
            .params = kOn,
            .active = true,
            .results = {.dhcp = -2},
            .reports = kDeferred,
            .logs = Cat(Diag("02aabbccddee", "", true, false, true, false), {"2:aa:bb:cc:dd:ee"}),
            .calls = {kInfo, kRead, kDhcp},
            .probedHwAddr = "02:aa:bb:cc:dd:ee"},
        SetCase{.name = "InfoOtherNegativeIsSuccess",
                .params = kOn,
                .results = {.info = -2},
                .reports = {kRedirect},
                .logs = Diag("02aabbccddee", "", true, false, false, false),
                .calls = {kInfo, kRead, Exec("02aabbccddee"), Write("02aabbccddee")}},
        // Failures
        SetCase{.name = "NoSuchInterface",
                .params = kOn,
                .results = {.info = -1},
                .reports = {kFailed, kFailed},
                .calls = {kInfo}},
        SetCase{.name = "ReadFails",
                .params = kOn,
                .results = {.read = -1},
                .reports = {kFailed, kFailed},
                .logs = {"Failed to get the clone status of mac (eth0)"},
                .calls = {kInfo, kRead}},
        SetCase{.name = "ReadFailsOtherwise",
                .params = kOn,
                .results = {.read = -2},
                .reports = {kFailed},
                .logs = {"Failed to get the clone status of mac (eth0)"},
                .calls = {kInfo, kRead}},
        SetCase{.name = "ImmediateCommandFails",
                .params = kOn,
                .results = {.exec = 1 << 8},
                .reports = {kFailed, kFailed, kFailed},
                .logs = Cat(Diag("02aabbccddee", "", true, false, false, false),
                            {"Error when set mac by ifconfig"}),
                .calls = {kInfo, kRead, Exec("02aabbccddee")}},
        SetCase{.name = "ImmediateWriteFails",
                .params = kOn,
                .results = {.write = -1},
                .reports = {kFailed, kFailed, kFailed},
                .logs = Cat(Diag("02aabbccddee", "", true, false, false, false),
                            {"Failed to set mac clone status to /etc/kolvinfo.conf"}),
                .calls = {kInfo, kRead, Exec("02aabbccddee"), Write("02aabbccddee")}},
        SetCase{.name = "DeferredBadMac",
                .params = R"({"ifname": "eth0", "enabled": true, "mac": "02:aa:bb:cc:dd:ee"})",
                .active = true,
                .reports = {kFailed, kFailed},
                .logs = Cat(Diag("02:aa:bb:cc:dd:ee", "", true, false, true, false),
                            {"Invalid mac address 02:aa:bb:cc:dd:ee"}),
                .calls = {kInfo, kRead}},
        SetCase{
            .name = "DhcpTestFails",
            .params = kOn,
            .active = true,
            .results = {.dhcp = -1},
            .reports = {kFailed, kFailed},
            .logs = Cat(Diag("02aabbccddee", "", true, false, true, false), {"2:aa:bb:cc:dd:ee"}),
            .calls = {kInfo, kRead, kDhcp},
            .probedHwAddr = "02:aa:bb:cc:dd:ee"}),
    CaseName());

// After an immediate apply whose write failed, the interface has the new address while
// the stored setting stays the old one.
TEST_F(SetTest, ImmediateWriteFailureKeepsTheOldSetting) {
  Store("02aabbccddee");
  Script({0, 0, 0, -1}, false, false);
  kolvfake::RecordingRequest request(R"({"ifname": "eth0", "enabled": false})");
  kolvfake::RecordingResponse response;
  Entry("set")(&request, &response);
  EXPECT_THAT(kolvfake::Sys().Texts(), ElementsAre(kInfo, kRead, Exec(kFactory), Write("")));
  EXPECT_EQ(Stored(), "02aabbccddee");
}

// ---- The deferred switch ----

struct SwitchCase {
  const char* name = nullptr;
  bool off = false;  // the request turns cloning off (stored on)
  int stop = 0, exec = 0, write = 0, setCard = 0, netService = 0;
  std::vector<std::string> calls{};
  std::vector<std::string> logs{};
  std::vector<std::string> lateReports{};
  const char* storedAfter = nullptr;
};

class SwitchTest : public SetTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(SwitchTest, SwitchesAfterTheAnswer) {
  const SwitchCase& c = GetParam();
  Store(c.off ? "02aabbccddee" : nullptr);
  Script({}, true, false);
  // The probe fills in the lease it was offered.
  kolvfake::Sys().dhcpTestEffect = [](NetCardInfo* info) {
    const uint8_t lease[4] = {192, 0, 2, 7};
    std::memcpy(info->abIPv4Addr, lease, 4);
  };
  kolvfake::RecordingRequest request(c.off ? kOff : kOn);
  kolvfake::RecordingResponse response;
  Entry("set")(&request, &response);
  ASSERT_THAT(response.Texts(), ElementsAreArray(kDeferred));

  kolvfake::FakeSys& sys = kolvfake::Sys();
  sys.calls.clear();
  kolvfake::ClearLogs();
  sys.stopResult = c.stop;
  sys.execResult = c.exec;
  sys.setKeyResult = c.write;
  sys.setCardResult = c.setCard;
  sys.netServiceResult = c.netService;

  ASSERT_TRUE(response.RunCallback());

  EXPECT_THAT(sys.Texts(), ElementsAreArray(c.calls));
  EXPECT_THAT(Logged(), ElementsAreArray(c.logs));
  EXPECT_THAT(response.LateTexts(), ElementsAreArray(c.lateReports));
  EXPECT_EQ(Stored(), c.storedAfter);
  for (const kolvfake::SysCall& call : sys.calls) {
    if (call.text == kSetCard) {
      EXPECT_EQ(HwAddr(call.card), c.off ? "00:aa:bb:cc:dd:01" : "02:aa:bb:cc:dd:ee");
      EXPECT_EQ(call.card.abIPv4Addr[0], 192);
      EXPECT_EQ(call.card.abIPv4Addr[3], 7);
      EXPECT_EQ(call.card.blActive, 1);
      EXPECT_STREQ(call.card.szIfname, "eth0");
    }
    if (call.text == kNetService) {
      EXPECT_EQ(call.options.dwMode, 0u);
      EXPECT_EQ(call.options.dwFlags, 1u);
      EXPECT_EQ(call.options.dwReserved[0], 0u);
      EXPECT_EQ(call.options.dwReserved[1], 0u);
    }
  }
}

const std::string kOnMac = "02aabbccddee";

INSTANTIATE_TEST_SUITE_P(
    Cases, SwitchTest,
    ::testing::Values(
        SwitchCase{.name = "AllSucceed",
                   .calls = {kStop, Exec(kOnMac), Write(kOnMac), kSetCard, kNetService},
                   .storedAfter = "02aabbccddee"},
        SwitchCase{.name = "TurnedOff",
                   .off = true,
                   .calls = {kStop, Exec(kFactory), Write(""), kSetCard, kNetService},
                   .storedAfter = ""},
        SwitchCase{.name = "StopFailureIgnored",
                   .stop = -1,
                   .calls = {kStop, Exec(kOnMac), Write(kOnMac), kSetCard, kNetService},
                   .storedAfter = "02aabbccddee"},
        SwitchCase{.name = "CommandFails",
                   .exec = 1 << 8,
                   .calls = {kStop, Exec(kOnMac)},
                   .logs = {"Error when set mac by ifconfig",
                            "Set mac address error in callback function"},
                   .lateReports = {kFailed},
                   .storedAfter = ""},
        SwitchCase{.name = "CommandKilled",
                   .off = true,
                   .exec = 9,
                   .calls = {kStop, Exec(kFactory)},
                   .logs = {"Error when set mac by ifconfig",
                            "Set mac address error in callback function"},
                   .lateReports = {kFailed},
                   .storedAfter = "02aabbccddee"},
        SwitchCase{.name = "WriteFails",
                   .write = -1,
                   .calls = {kStop, Exec(kOnMac), Write(kOnMac)},
                   .logs = {"Failed to set mac clone status to /etc/kolvinfo.conf",
                            "Write key to kolvinfo.conf error in callback function"},
                   .lateReports = {kFailed},
                   .storedAfter = ""},
        SwitchCase{.name = "SetCardFails",
                   .setCard = -3,
                   .calls = {kStop, Exec(kOnMac), Write(kOnMac), kSetCard},
                   .logs = {"Set network error in callback function"},
                   .storedAfter = "02aabbccddee"},
        SwitchCase{.name = "SetCardPositiveIsSuccess",
                   .setCard = 4,
                   .calls = {kStop, Exec(kOnMac), Write(kOnMac), kSetCard, kNetService},
                   .storedAfter = "02aabbccddee"},
        SwitchCase{.name = "NetServiceFailureIgnored",
                   .netService = -1,
                   .calls = {kStop, Exec(kOnMac), Write(kOnMac), kSetCard, kNetService},
                   .storedAfter = "02aabbccddee"}),
    CaseName());

// ---- The handler's lifetime ----

struct LifetimeCase {
  const char* name = nullptr;
  const char* params = nullptr;
  bool active = false;
  Results results{};
  int callbackExec = 0;  // the command's result in the callback
  int callbackWrite = 0;
  int callbackSetCard = 0;
};

class SetLifetimeTest : public SetTest, public ::testing::WithParamInterface<LifetimeCase> {};

// The handler of `set` ends when Set returns without a callback, or with the callback.
TEST_P(SetLifetimeTest, NoHandlerOutlivesItsRequest) {
#if !defined(MACCLONE_TEST_LSAN)
  GTEST_SKIP() << "needs LeakSanitizer (the asan preset)";
#else
  const LifetimeCase& c = GetParam();
  Script(c.results, c.active, false);
  {
    kolvfake::RecordingRequest request(c.params);
    kolvfake::RecordingResponse response;
    Entry("set")(&request, &response);
    kolvfake::Sys().execResult = c.callbackExec;
    kolvfake::Sys().setKeyResult = c.callbackWrite;
    kolvfake::Sys().setCardResult = c.callbackSetCard;
    response.RunCallback();
  }
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SetLifetimeTest,
    ::testing::Values(
        LifetimeCase{.name = "BadParameters", .params = R"({"ifname": 1})"},
        LifetimeCase{.name = "LoadFails", .params = kOn, .results = {.info = -1}},
        LifetimeCase{.name = "NoChange", .params = kOff},
        LifetimeCase{.name = "Immediate", .params = kOn},
        LifetimeCase{.name = "ImmediateFails", .params = kOn, .results = {.exec = 256}},
        LifetimeCase{
            .name = "DhcpTestFails", .params = kOn, .active = true, .results = {.dhcp = -1}},
        LifetimeCase{.name = "CallbackSucceeds", .params = kOn, .active = true},
        LifetimeCase{
            .name = "CallbackCommandFails", .params = kOn, .active = true, .callbackExec = 256},
        LifetimeCase{
            .name = "CallbackWriteFails", .params = kOn, .active = true, .callbackWrite = -1},
        LifetimeCase{
            .name = "CallbackSetCardFails", .params = kOn, .active = true, .callbackSetCard = -1}),
    CaseName());

}  // namespace
}  // namespace macclone_test
