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

class SetTestBase : public ModuleTest {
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
  const char* name;
  const char* params;
  std::vector<std::string> reports;
  std::vector<std::string> logs;
};

class SetCheckTest : public SetTestBase, public ::testing::WithParamInterface<CheckCase> {};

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

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, SetCheckTest,
    ::testing::Values(
        CheckCase{"NoIfname", R"({"enabled": false})", kBadIfname, {"param ifname error"}},
        CheckCase{"IfnameNumber", R"({"ifname": 0, "enabled": false})", kBadIfname,
                  {"param ifname error"}},
        CheckCase{"IfnameBool", R"({"ifname": true, "enabled": false})", kBadIfname,
                  {"param ifname error"}},
        CheckCase{"IfnameNull", R"({"ifname": null, "enabled": false})", kBadIfname,
                  {"param ifname error"}},
        CheckCase{"NothingAtAll", R"({})", kBadIfname, {"param ifname error"}},
        CheckCase{"VlanBeforeEnabled", R"({"ifname": "eth0.2"})", {kFailed, kFailed},
                  {"Mac clone has not support Vlan yet."}},
        CheckCase{"Vlan", R"({"ifname": "br0.100.1", "enabled": true, "mac": "001122334455"})",
                  {kFailed, kFailed}, {"Mac clone has not support Vlan yet."}},
        CheckCase{"NoEnabled", R"({"ifname": "eth0"})", kBadEnabled, {"param enabled error"}},
        CheckCase{"EnabledString", R"({"ifname": "eth0", "enabled": "true"})", kBadEnabled,
                  {"param enabled error"}},
        CheckCase{"EnabledNumber", R"({"ifname": "eth0", "enabled": 1})", kBadEnabled,
                  {"param enabled error"}},
        CheckCase{"EnabledNull", R"({"ifname": "eth0", "enabled": null})", kBadEnabled,
                  {"param enabled error"}},
        CheckCase{"NoMac", R"({"ifname": "eth0", "enabled": true})", kBadMac, {kMacLog}},
        CheckCase{"MacNumber", R"({"ifname": "eth0", "enabled": true, "mac": 1122334455})",
                  kBadMac, {kMacLog}},
        CheckCase{"MacNull", R"({"ifname": "eth0", "enabled": true, "mac": null})", kBadMac,
                  {kMacLog}}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });
// clang-format on

// ---- The apply decision ----

struct SetCase {
  const char* name;
  const char* params;
  const char* stored;  // value under macclone_eth0, nullptr: none
  bool active;
  bool manual;
  Results results;
  std::vector<std::string> reports;
  std::vector<std::string> logs;
  std::vector<std::string> calls;
  const char* probedHwAddr;  // the address given to the DHCP test, if any
};

class SetFlowTest : public SetTestBase, public ::testing::WithParamInterface<SetCase> {};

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

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, SetFlowTest,
    ::testing::Values(
        SetCase{"SameSetting", kOn, "02aabbccddee", true, false, {}, {"success null"}, {},
                {kInfo, kRead}, nullptr},
        SetCase{"BothOff", kOff, nullptr, true, false, {}, {"success null"}, {}, {kInfo, kRead},
                nullptr},
        SetCase{"OffAndEmptyValueStored", kOff, "", false, false, {}, {"success null"}, {},
                {kInfo, kRead}, nullptr},
        SetCase{"MacIgnoredWhenOff",
                R"({"ifname": "eth0", "enabled": false, "mac": "02aabbccddee"})", nullptr, false,
                false, {}, {"success null"}, {}, {kInfo, kRead}, nullptr},
        SetCase{"InactiveImmediate", kOn, nullptr, false, false, {}, {kRedirect},
                Diag("02aabbccddee", "", true, false, false, false),
                {kInfo, kRead, Exec("02aabbccddee"), Write("02aabbccddee")}, nullptr},
        SetCase{"InactiveManualImmediate", kOn, nullptr, false, true, {}, {kRedirect},
                Diag("02aabbccddee", "", true, false, false, true),
                {kInfo, kRead, Exec("02aabbccddee"), Write("02aabbccddee")}, nullptr},
        SetCase{"ActiveManualImmediate", kOn, nullptr, true, true, {}, {kRedirect},
                Diag("02aabbccddee", "", true, false, true, true),
                {kInfo, kRead, Exec("02aabbccddee"), Write("02aabbccddee")}, nullptr},
        SetCase{"LetterCaseIsAChange", kOn, "02AABBCCDDEE", false, false, {}, {kRedirect},
                Diag("02aabbccddee", "02AABBCCDDEE", true, true, false, false),
                {kInfo, kRead, Exec("02aabbccddee"), Write("02aabbccddee")}, nullptr},
        SetCase{"OffImmediateRestoresFactory", kOff, "02aabbccddee", false, true, {}, {kRedirect},
                Diag("", "02aabbccddee", false, true, false, true),
                {kInfo, kRead, Exec(kFactory), Write("")}, nullptr},
        SetCase{"ColonsReachTheCommand",
                R"({"ifname": "eth0", "enabled": true, "mac": "02:aa:bb:cc:dd:ee"})", nullptr,
                false, false, {}, {kRedirect},
                Diag("02:aa:bb:cc:dd:ee", "", true, false, false, false),
                {kInfo, kRead, Exec("02:aa:bb:cc:dd:ee"), Write("02:aa:bb:cc:dd:ee")}, nullptr},
        SetCase{"ActiveDhcpDeferred", kOn, nullptr, true, false, {}, kDeferred,
                Cat(Diag("02aabbccddee", "", true, false, true, false), {"2:aa:bb:cc:dd:ee"}),
                {kInfo, kRead, kDhcp}, "02:aa:bb:cc:dd:ee"},
        SetCase{"DeferredOffProbesTheFactoryMac", kOff, "02aabbccddee", true, false, {}, kDeferred,
                Cat(Diag("", "02aabbccddee", false, true, true, false), {"0:aa:bb:cc:dd:1"}),
                {kInfo, kRead, kDhcp}, "00:aa:bb:cc:dd:01"},
        SetCase{"DhcpTestOtherNegativeIsSuccess", kOn, nullptr, true, false, {0, 0, 0, 0, -2},
                kDeferred,
                Cat(Diag("02aabbccddee", "", true, false, true, false), {"2:aa:bb:cc:dd:ee"}),
                {kInfo, kRead, kDhcp}, "02:aa:bb:cc:dd:ee"},
        SetCase{"InfoOtherNegativeIsSuccess", kOn, nullptr, false, false, {-2}, {kRedirect},
                Diag("02aabbccddee", "", true, false, false, false),
                {kInfo, kRead, Exec("02aabbccddee"), Write("02aabbccddee")}, nullptr},
        // Failures
        SetCase{"NoSuchInterface", kOn, nullptr, false, false, {-1}, {kFailed, kFailed}, {},
                {kInfo}, nullptr},
        SetCase{"ReadFails", kOn, nullptr, false, false, {0, -1}, {kFailed, kFailed},
                {"Failed to get the clone status of mac (eth0)"}, {kInfo, kRead}, nullptr},
        SetCase{"ReadFailsOtherwise", kOn, nullptr, false, false, {0, -2}, {kFailed},
                {"Failed to get the clone status of mac (eth0)"}, {kInfo, kRead}, nullptr},
        SetCase{"ImmediateCommandFails", kOn, nullptr, false, false, {0, 0, 1 << 8},
                {kFailed, kFailed, kFailed},
                Cat(Diag("02aabbccddee", "", true, false, false, false),
                    {"Error when set mac by ifconfig"}),
                {kInfo, kRead, Exec("02aabbccddee")}, nullptr},
        SetCase{"ImmediateWriteFails", kOn, nullptr, false, false, {0, 0, 0, -1},
                {kFailed, kFailed, kFailed},
                Cat(Diag("02aabbccddee", "", true, false, false, false),
                    {"Failed to set mac clone status to /etc/kolvinfo.conf"}),
                {kInfo, kRead, Exec("02aabbccddee"), Write("02aabbccddee")}, nullptr},
        SetCase{"DeferredBadMac",
                R"({"ifname": "eth0", "enabled": true, "mac": "02:aa:bb:cc:dd:ee"})", nullptr,
                true, false, {}, {kFailed, kFailed},
                Cat(Diag("02:aa:bb:cc:dd:ee", "", true, false, true, false),
                    {"Invalid mac address 02:aa:bb:cc:dd:ee"}),
                {kInfo, kRead}, nullptr},
        SetCase{"DhcpTestFails", kOn, nullptr, true, false, {0, 0, 0, 0, -1}, {kFailed, kFailed},
                Cat(Diag("02aabbccddee", "", true, false, true, false), {"2:aa:bb:cc:dd:ee"}),
                {kInfo, kRead, kDhcp}, "02:aa:bb:cc:dd:ee"}),
    [](const ::testing::TestParamInfo<SetCase>& info) { return std::string(info.param.name); });
// clang-format on

// After an immediate apply whose write failed, the interface has the new address while
// the stored setting stays the old one.
TEST_F(SetTestBase, ImmediateWriteFailureKeepsTheOldSetting) {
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
  const char* name;
  bool off;  // the request turns cloning off (stored on)
  int stop, exec, write, setCard, netService;
  std::vector<std::string> calls;
  std::vector<std::string> logs;
  std::vector<std::string> lateReports;
  const char* storedAfter;
};

class SwitchTest : public SetTestBase, public ::testing::WithParamInterface<SwitchCase> {};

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

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, SwitchTest,
    ::testing::Values(
        SwitchCase{"AllSucceed", false, 0, 0, 0, 0, 0,
                   {kStop, Exec(kOnMac), Write(kOnMac), kSetCard, kNetService}, {}, {},
                   "02aabbccddee"},
        SwitchCase{"TurnedOff", true, 0, 0, 0, 0, 0,
                   {kStop, Exec(kFactory), Write(""), kSetCard, kNetService}, {}, {}, ""},
        SwitchCase{"StopFailureIgnored", false, -1, 0, 0, 0, 0,
                   {kStop, Exec(kOnMac), Write(kOnMac), kSetCard, kNetService}, {}, {},
                   "02aabbccddee"},
        SwitchCase{"CommandFails", false, 0, 1 << 8, 0, 0, 0, {kStop, Exec(kOnMac)},
                   {"Error when set mac by ifconfig", "Set mac address error in callback function"},
                   {kFailed}, ""},
        SwitchCase{"CommandKilled", true, 0, 9, 0, 0, 0, {kStop, Exec(kFactory)},
                   {"Error when set mac by ifconfig", "Set mac address error in callback function"},
                   {kFailed}, "02aabbccddee"},
        SwitchCase{"WriteFails", false, 0, 0, -1, 0, 0, {kStop, Exec(kOnMac), Write(kOnMac)},
                   {"Failed to set mac clone status to /etc/kolvinfo.conf",
                    "Write key to kolvinfo.conf error in callback function"},
                   {kFailed}, ""},
        SwitchCase{"SetCardFails", false, 0, 0, 0, -3, 0,
                   {kStop, Exec(kOnMac), Write(kOnMac), kSetCard},
                   {"Set network error in callback function"}, {}, "02aabbccddee"},
        SwitchCase{"SetCardPositiveIsSuccess", false, 0, 0, 0, 4, 0,
                   {kStop, Exec(kOnMac), Write(kOnMac), kSetCard, kNetService}, {}, {},
                   "02aabbccddee"},
        SwitchCase{"NetServiceFailureIgnored", false, 0, 0, 0, 0, -1,
                   {kStop, Exec(kOnMac), Write(kOnMac), kSetCard, kNetService}, {}, {},
                   "02aabbccddee"}),
    [](const ::testing::TestParamInfo<SwitchCase>& info) { return std::string(info.param.name); });
// clang-format on

// ---- The handler's lifetime ----

struct LifetimeCase {
  const char* name;
  const char* params;
  bool active;
  Results results;
  int callbackExec;  // the command's result in the callback
  int callbackWrite;
  int callbackSetCard;
};

class SetLifetimeTest : public SetTestBase, public ::testing::WithParamInterface<LifetimeCase> {};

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

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Paths, SetLifetimeTest,
    ::testing::Values(LifetimeCase{"BadParameters", R"({"ifname": 1})", false, {}, 0, 0, 0},
                      LifetimeCase{"LoadFails", kOn, false, {-1}, 0, 0, 0},
                      LifetimeCase{"NoChange", kOff, false, {}, 0, 0, 0},
                      LifetimeCase{"Immediate", kOn, false, {}, 0, 0, 0},
                      LifetimeCase{"ImmediateFails", kOn, false, {0, 0, 256}, 0, 0, 0},
                      LifetimeCase{"DhcpTestFails", kOn, true, {0, 0, 0, 0, -1}, 0, 0, 0},
                      LifetimeCase{"CallbackSucceeds", kOn, true, {}, 0, 0, 0},
                      LifetimeCase{"CallbackCommandFails", kOn, true, {}, 256, 0, 0},
                      LifetimeCase{"CallbackWriteFails", kOn, true, {}, 0, -1, 0},
                      LifetimeCase{"CallbackSetCardFails", kOn, true, {}, 0, 0, -1}),
    [](const ::testing::TestParamInfo<LifetimeCase>& info) {
      return std::string(info.param.name);
    });
// clang-format on

}  // namespace
}  // namespace macclone_test
