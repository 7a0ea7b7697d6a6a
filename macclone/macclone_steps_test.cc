// The steps of `set` one at a time: taking in the parameters, loading the current
// state, and the primitives that apply a setting.
#include <gmock/gmock.h>
#include <unistd.h>

#include "macclone_testing.h"

namespace macclone_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

class StepTest : public ModuleTest {
 protected:
  kolvfake::RecordingRequest request_;
  kolvfake::RecordingResponse response_;
  MACCloneHandler handler_{&request_, &response_};
  MACCloneHandlerPeer peer_{handler_};
};

// ---- CheckData ----

struct TakeInCase {
  const char* name;
  const char* params;
  std::string ifname;
  bool enabled;
  std::string mac;
  std::vector<std::string> requestCalls;
};

class CheckDataTest : public ::testing::TestWithParam<TakeInCase> {};

TEST_P(CheckDataTest, TakesInTheParameters) {
  const TakeInCase& c = GetParam();
  kolvfake::ClearLogs();
  kolvfake::RecordingRequest request(c.params);
  kolvfake::RecordingResponse response;
  MACCloneHandler handler(&request, &response);
  MACCloneHandlerPeer peer(handler);
  EXPECT_EQ(peer.CheckData(), 0);
  EXPECT_EQ(peer.ifname(), c.ifname);
  EXPECT_EQ(peer.enabled(), c.enabled);
  EXPECT_EQ(peer.mac(), c.mac);
  EXPECT_THAT(request.calls, ElementsAreArray(c.requestCalls));
  EXPECT_THAT(response.Texts(), IsEmpty());
  EXPECT_THAT(Logged(), IsEmpty());
}

const std::vector<std::string> kOffCalls = {"HasParam ifname",  "GetParam ifname",
                                            "GetParam ifname",  "HasParam enabled",
                                            "GetParam enabled", "GetParam enabled"};

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckDataTest,
    ::testing::Values(
        TakeInCase{"On", R"({"ifname": "eth0", "enabled": true, "mac": "00:11:22:33:44:55"})",
                   "eth0", true, "00:11:22:33:44:55",
                   {"HasParam ifname", "GetParam ifname", "GetParam ifname", "HasParam enabled",
                    "GetParam enabled", "GetParam enabled", "HasParam mac", "GetParam mac",
                    "GetParam mac"}},
        TakeInCase{"OnWithEmptyMac", R"({"ifname": "eth0", "enabled": true, "mac": ""})", "eth0",
                   true, "",
                   {"HasParam ifname", "GetParam ifname", "GetParam ifname", "HasParam enabled",
                    "GetParam enabled", "GetParam enabled", "HasParam mac", "GetParam mac",
                    "GetParam mac"}},
        TakeInCase{"OffWithoutMac", R"({"ifname": "eth0", "enabled": false})", "eth0", false, "",
                   kOffCalls},
        TakeInCase{"OffMacStringIgnored",
                   R"({"ifname": "eth0", "enabled": false, "mac": "001122334455"})", "eth0", false,
                   "", kOffCalls},
        TakeInCase{"OffMacOfAnyType", R"({"ifname": "eth0", "enabled": false, "mac": {"a": 1}})",
                   "eth0", false, "", kOffCalls},
        TakeInCase{"EmptyIfname", R"({"ifname": "", "enabled": false})", "", false, "",
                   kOffCalls}),
    [](const ::testing::TestParamInfo<TakeInCase>& info) { return std::string(info.param.name); });
// clang-format on

// ---- LoadData ----

struct LoadCase {
  const char* name;
  const char* ifname;
  const char* factoryContent;  // of kolv_mac_address1; nullptr: no such file
  int infoResult;
  int readResult;
  const char* stored;  // under the interface's clone key; nullptr: none
  int result;
  std::vector<std::string> reports;
  std::vector<std::string> logs;
  std::string macOrig;
  bool enabledOld;
  std::string macOld;
};

class LoadDataTest : public ModuleTest, public ::testing::WithParamInterface<LoadCase> {};

// The text of the factory file of number n: tells which file was read.
std::string FactoryText(long long n) {
  const std::string digits = std::to_string(n).substr(0, 10);
  return "f" + digits + std::string(11 - digits.size(), '0');
}

TEST_P(LoadDataTest, LoadsTheCurrentState) {
  KOLV_REQUIRE_SANDBOX();
  const LoadCase& c = GetParam();
  kolvtest::MakeWritable("/proc/sys/kernel", true);
  for (long long n : {2LL, 6LL, 13LL, 2147483647LL, 2147483648LL, -2147483647LL})
    PutFactoryMac(n, FactoryText(n));
  if (c.factoryContent)
    PutFactoryMac(1, c.factoryContent);
  else
    unlink("/proc/sys/kernel/kolv_mac_address1");
  kolvfake::FakeSys& sys = kolvfake::Sys();
  sys.ifGetInfoResult = c.infoResult;
  sys.getKeyResult = c.readResult;
  sys.ifInfo.blActive = 1;
  sys.ifInfo.abHwAddr[0] = 0x42;
  char key[20];
  std::snprintf(key, sizeof key, "macclone_%s", c.ifname);
  if (c.stored) sys.store[{"/etc/kolvinfo.conf", key}] = c.stored;

  kolvfake::RecordingRequest request;
  kolvfake::RecordingResponse response;
  MACCloneHandler handler(&request, &response);
  MACCloneHandlerPeer peer(handler);
  peer.ifname() = c.ifname;
  std::memset(&peer.netInfo(), 0xEE, sizeof(NetCardInfo));

  const int fds = OpenFds();
  EXPECT_EQ(peer.LoadData(), c.result);
  EXPECT_EQ(OpenFds(), fds) << "the factory MAC file is closed on every path";
  EXPECT_THAT(response.Texts(), ElementsAreArray(c.reports));
  EXPECT_THAT(Logged(), ElementsAreArray(c.logs));
  EXPECT_EQ(peer.macOrig(), c.macOrig);
  EXPECT_EQ(peer.enabledOld(), c.enabledOld);
  EXPECT_EQ(peer.macOld(), c.macOld);
  std::vector<std::string> calls = {std::string("KOLVNetIFGetInfoEx ") + c.ifname + "|0"};
  if (c.macOrig.size() == 12)
    calls.push_back(std::string("ORVACFileGetKeyValue /etc/kolvinfo.conf|") + key + "|20|0");
  EXPECT_THAT(sys.Texts(), ElementsAreArray(calls));
  // The record is cleared before the library fills it.
  const NetCardInfo zero{};
  EXPECT_EQ(std::memcmp(&sys.calls[0].card, &zero, sizeof zero), 0);
  if (c.infoResult != -1) {
    EXPECT_EQ(peer.netInfo().blActive, 1);
    EXPECT_EQ(peer.netInfo().abHwAddr[0], 0x42);
  }
}

const char* const kMac = "001122334455\n";
constexpr const char* kFailed = "error 4300 null";
std::string Open(const std::string& n) {
  return "open /proc/sys/kernel/kolv_mac_address" + n + " error";
}
std::string Read(const std::string& n) {
  return "read /proc/sys/kernel/kolv_mac_address" + n + " error";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadDataTest,
    ::testing::Values(
        LoadCase{"NothingStored", "eth0", kMac, 0, 0, nullptr, 0, {}, {}, "001122334455", false,
                 ""},
        LoadCase{"EmptyValueStored", "eth0", kMac, 0, 0, "", 0, {}, {}, "001122334455", false, ""},
        LoadCase{"StoredValueTakenUnchanged", "eth0", kMac, 0, 0, "aaBB:cc", 0, {}, {},
                 "001122334455", true, "aaBB:cc"},
        LoadCase{"InfoOtherNegativeIsSuccess", "eth0", kMac, -2, 0, nullptr, 0, {}, {},
                 "001122334455", false, ""},
        LoadCase{"NoSuchInterface", "eth0", kMac, -1, 0, nullptr, -1, {kFailed}, {}, "", false,
                 ""},
        // The file number: the number after the first three characters, plus one.
        LoadCase{"NumberTwelveThenLetter", "eth12x", nullptr, 0, 0, nullptr, 0, {}, {},
                 FactoryText(13), false, ""},
        LoadCase{"FourthCharacterLetter", "ethx1", kMac, 0, 0, nullptr, 0, {}, {}, "001122334455",
                 false, ""},
        LoadCase{"LeadingBlank", "eth 5", nullptr, 0, 0, nullptr, 0, {}, {}, FactoryText(6),
                 false, ""},
        LoadCase{"ShortName", "br", kMac, 0, 0, nullptr, 0, {}, {}, "001122334455", false, ""},
        LoadCase{"EmptyName", "", kMac, 0, 0, nullptr, 0, {}, {}, "001122334455", false, ""},
        LoadCase{"LongNameCutInTheKey", "eth1xxxxxxxxxxx", nullptr, 0, 0, "0a0b0c0d0e0f", 0, {},
                 {}, FactoryText(2), true, "0a0b0c0d0e0f"},
        LoadCase{"LargestIntNumber", "eth2147483646", nullptr, 0, 0, nullptr, 0, {}, {},
                 FactoryText(2147483647), false, ""},
        LoadCase{"NumberBeyondInt", "eth2147483647", nullptr, 0, 0, nullptr, -1, {kFailed},
                 {Open("2147483648")}, "", false, ""},
        LoadCase{"SmallestIntNumber", "eth-2147483648", nullptr, 0, 0, nullptr, 0, {}, {},
                 FactoryText(-2147483647), false, ""},
        LoadCase{"NumberBeyondLongLong", "eth99999999999999999999999", nullptr, 0, 0, nullptr, -1,
                 {kFailed}, {Open("9223372036854775807")}, "", false, ""},
        LoadCase{"NegativeNumber", "eth-5", nullptr, 0, 0, nullptr, -1, {kFailed}, {Open("-4")},
                 "", false, ""},
        // The factory file's text.
        LoadCase{"NoFactoryFile", "eth0", nullptr, 0, 0, nullptr, -1, {kFailed}, {Open("1")}, "",
                 false, ""},
        LoadCase{"LongFirstLineCut", "eth0", "00112233445566778899\n", 0, 0, nullptr, 0, {}, {},
                 "001122334455", false, ""},
        LoadCase{"ElevenThenNewline", "eth0", "00112233445\n", 0, 0, nullptr, 0, {}, {},
                 "00112233445\n", false, ""},
        LoadCase{"NotHexStillTaken", "eth0", "factory-mac!", 0, 0, nullptr, 0, {}, {},
                 "factory-mac!", false, ""},
        LoadCase{"TenThenNewline", "eth0", "0011223344\n", 0, 0, nullptr, -1, {kFailed},
                 {Read("1")}, "0011223344\n", false, ""},
        LoadCase{"ElevenWithoutNewline", "eth0", "00112233445", 0, 0, nullptr, -1, {kFailed},
                 {Read("1")}, "00112233445", false, ""},
        LoadCase{"EmptyFile", "eth0", "", 0, 0, nullptr, -1, {kFailed}, {Read("1")}, "", false,
                 ""},
        // The configuration read.
        LoadCase{"ReadFails", "eth0", kMac, 0, -1, "001122334455", -1, {kFailed},
                 {"Failed to get the clone status of mac (eth0)"}, "001122334455", false, ""},
        LoadCase{"ReadFailsOtherwise", "eth0", kMac, 0, -2, "001122334455", -2, {},
                 {"Failed to get the clone status of mac (eth0)"}, "001122334455", false, ""}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });
// clang-format on

// ---- SetMAC and WriteConf ----

struct ApplyCase {
  const char* name;
  bool enabled;
  std::string mac;
  const char* ifname;
  int execResult;
  int writeResult;
  int setMacResult;
  int writeConfResult;
  std::vector<std::string> calls;
  std::vector<std::string> reports;
  std::vector<std::string> logs;
};

class SetMacWriteConfTest : public StepTest, public ::testing::WithParamInterface<ApplyCase> {};

TEST_P(SetMacWriteConfTest, CommandThenKey) {
  const ApplyCase& c = GetParam();
  kolvfake::Sys().execResult = c.execResult;
  kolvfake::Sys().setKeyResult = c.writeResult;
  peer_.ifname() = c.ifname;
  peer_.enabled() = c.enabled;
  peer_.mac() = c.mac;
  peer_.macOrig() = "00aabbccdd01";
  EXPECT_EQ(peer_.SetMAC(), c.setMacResult);
  EXPECT_EQ(peer_.WriteConf(), c.writeConfResult);
  EXPECT_THAT(kolvfake::Sys().Texts(), ElementsAreArray(c.calls));
  EXPECT_THAT(response_.Texts(), ElementsAreArray(c.reports));
  EXPECT_THAT(Logged(), ElementsAreArray(c.logs));
}

const std::string kLongMac = std::string(120, 'a');
const std::string kExec = "ORVACExec /sbin/ifconfig|eth0|hw|ether|";
const std::string kWrite = "ORVACFileSetKeyValue /etc/kolvinfo.conf|macclone_eth0|";
constexpr const char* kIfconfigLog = "Error when set mac by ifconfig";
constexpr const char* kWriteLog = "Failed to set mac clone status to /etc/kolvinfo.conf";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, SetMacWriteConfTest,
    ::testing::Values(
        ApplyCase{"On", true, "02AAbb:cc", "eth0", 0, 0, 0, 0,
                  {kExec + "02AAbb:cc", kWrite + "02AAbb:cc|0"}, {}, {}},
        ApplyCase{"OffUsesTheFactoryMac", false, "", "eth0", 0, 0, 0, 0,
                  {kExec + "00aabbccdd01", kWrite + "|0"}, {}, {}},
        ApplyCase{"LongMacCutForTheCommandOnly", true, kLongMac, "eth0", 0, 0, 0, 0,
                  {kExec + kLongMac.substr(0, 99), kWrite + kLongMac + "|0"}, {}, {}},
        ApplyCase{"LongIfnameCutInTheKey", true, "02aabbccddee", "eth0123456789", 0, 0, 0, 0,
                  {"ORVACExec /sbin/ifconfig|eth0123456789|hw|ether|02aabbccddee",
                   "ORVACFileSetKeyValue /etc/kolvinfo.conf|macclone_eth0123456|02aabbccddee|0"},
                  {}, {}},
        ApplyCase{"ExitStatusOne", true, "02aabbccddee", "eth0", 1 << 8, 0, -1, 0,
                  {kExec + "02aabbccddee", kWrite + "02aabbccddee|0"}, {kFailed}, {kIfconfigLog}},
        ApplyCase{"KilledBySignal", true, "02aabbccddee", "eth0", 15, 0, -1, 0,
                  {kExec + "02aabbccddee", kWrite + "02aabbccddee|0"}, {kFailed}, {kIfconfigLog}},
        ApplyCase{"CannotStart", true, "02aabbccddee", "eth0", -1, 0, -1, 0,
                  {kExec + "02aabbccddee", kWrite + "02aabbccddee|0"}, {kFailed}, {kIfconfigLog}},
        ApplyCase{"WriteFails", true, "02aabbccddee", "eth0", 0, -1, 0, -1,
                  {kExec + "02aabbccddee", kWrite + "02aabbccddee|0"}, {kFailed}, {kWriteLog}},
        ApplyCase{"WriteFailsOtherwise", true, "02aabbccddee", "eth0", 0, -9, 0, -1,
                  {kExec + "02aabbccddee", kWrite + "02aabbccddee|0"}, {kFailed}, {kWriteLog}},
        ApplyCase{"WritePositiveIsSuccess", true, "02aabbccddee", "eth0", 0, 2, 0, 0,
                  {kExec + "02aabbccddee", kWrite + "02aabbccddee|0"}, {}, {}}),
    [](const ::testing::TestParamInfo<ApplyCase>& info) { return std::string(info.param.name); });
// clang-format on

// ---- ConvertMACFormat ----

struct ConvertCase {
  const char* name;
  bool enabled;
  const char* text;  // _strMAC when enabled, else the factory MAC text
  int result;
  const char* bytes;  // the address bytes afterwards; they start as ee:ee:ee:ee:ee:ee
};

class ConvertTest : public StepTest, public ::testing::WithParamInterface<ConvertCase> {};

TEST_P(ConvertTest, WritesTheAddressBytes) {
  const ConvertCase& c = GetParam();
  peer_.enabled() = c.enabled;
  (c.enabled ? peer_.mac() : peer_.macOrig()) = c.text;
  std::memset(&peer_.netInfo(), 0xEE, sizeof(NetCardInfo));
  EXPECT_EQ(peer_.ConvertMACFormat(), c.result);
  EXPECT_EQ(HwAddr(peer_.netInfo()), c.bytes);
  if (c.result == 0) {
    EXPECT_THAT(Logged(), IsEmpty());
  } else {
    EXPECT_THAT(Logged(), ElementsAre(std::string("Invalid mac address ") + c.text));
  }
  EXPECT_THAT(response_.Texts(), IsEmpty());
  EXPECT_EQ(peer_.netInfo().blManual, static_cast<int32_t>(0xEEEEEEEE));
  EXPECT_EQ(peer_.netInfo().abIPv4Addr[0], 0xEE);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, ConvertTest,
    ::testing::Values(ConvertCase{"BothCases", true, "001122aabbCC", 0, "00:11:22:aa:bb:cc"},
                      ConvertCase{"HighHalfFirst", true, "f00fA5c3019b", 0, "f0:0f:a5:c3:01:9b"},
                      ConvertCase{"FactoryWhenOff", false, "00aabbccdd01", 0, "00:aa:bb:cc:dd:01"},
                      ConvertCase{"FourteenDigits", true, "0102030405060708", 0,
                                  "01:02:03:04:05:06"},
                      ConvertCase{"TrailingGarbage", true, "010203040506zz", 0,
                                  "01:02:03:04:05:06"},
                      ConvertCase{"Colons", true, "00:11:22:33:44:55", -1, "00:ee:ee:ee:ee:ee"},
                      ConvertCase{"Dashes", true, "0011-22334455", -1, "00:11:ee:ee:ee:ee"},
                      ConvertCase{"BadLowHalf", true, "0g1122334455", -1, "ee:ee:ee:ee:ee:ee"},
                      ConvertCase{"TenDigits", true, "0011223344", -1, "00:11:22:33:44:ee"},
                      ConvertCase{"OddLength", true, "00112233445", -1, "00:11:22:33:44:ee"},
                      ConvertCase{"Empty", true, "", -1, "ee:ee:ee:ee:ee:ee"},
                      ConvertCase{"Newline", false, "00112233445\n", -1, "00:11:22:33:44:ee"}),
    [](const ::testing::TestParamInfo<ConvertCase>& info) { return std::string(info.param.name); });
// clang-format on

// ---- SetNetwork ----

TEST_F(StepTest, SetNetworkHandsOnTheRecordAndTheResult) {
  std::memset(&peer_.netInfo(), 0, sizeof(NetCardInfo));
  peer_.netInfo().abHwAddr[5] = 0x99;
  for (int result : {0, 5, -1, -2}) {
    kolvfake::ResetSys();
    kolvfake::Sys().setCardResult = result;
    EXPECT_EQ(peer_.SetNetwork(), result);
    ASSERT_THAT(kolvfake::Sys().Texts(), ElementsAre("KOLVNetSetCard1 0"));
    EXPECT_EQ(std::memcmp(&kolvfake::Sys().calls[0].card, &peer_.netInfo(), sizeof(NetCardInfo)),
              0);
  }
  EXPECT_THAT(Logged(), IsEmpty());
  EXPECT_THAT(response_.Texts(), IsEmpty());
}

// ---- NeedSetMACClone ----

struct NeedCase {
  bool on, onOld;
  const char* mac;
  const char* macOld;
  bool change;
};

class NeedSetTest : public StepTest, public ::testing::WithParamInterface<NeedCase> {};

TEST_P(NeedSetTest, ComparesExactly) {
  const NeedCase& c = GetParam();
  peer_.enabled() = c.on;
  peer_.enabledOld() = c.onOld;
  peer_.mac() = c.mac;
  peer_.macOld() = c.macOld;
  EXPECT_EQ(peer_.NeedSetMACClone(), c.change);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, NeedSetTest,
                         ::testing::Values(NeedCase{true, true, "0011aa", "0011aa", false},
                                           NeedCase{false, false, "", "", false},
                                           NeedCase{true, false, "", "", true},
                                           NeedCase{false, true, "", "x", true},
                                           NeedCase{true, true, "0011aa", "0011AA", true},
                                           NeedCase{true, true, "0011aa", "0011aa0", true}));
// clang-format on

}  // namespace
}  // namespace macclone_test
