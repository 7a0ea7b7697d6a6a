// SPDX-License-Identifier: Apache-2.0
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
  const char* name = nullptr;
  const char* params = nullptr;
  std::string ifname{};
  bool enabled = false;
  std::string mac{};
  std::vector<std::string> requestCalls{};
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

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckDataTest,
    ::testing::Values(
        TakeInCase{.name = "On",
                   .params = R"({"ifname": "eth0", "enabled": true, "mac": "00:11:22:33:44:55"})",
                   .ifname = "eth0",
                   .enabled = true,
                   .mac = "00:11:22:33:44:55",
                   .requestCalls = {"HasParam ifname", "GetParam ifname", "GetParam ifname",
                                    "HasParam enabled", "GetParam enabled", "GetParam enabled",
                                    "HasParam mac", "GetParam mac", "GetParam mac"}},
        TakeInCase{.name = "OnWithEmptyMac",
                   .params = R"({"ifname": "eth0", "enabled": true, "mac": ""})",
                   .ifname = "eth0",
                   .enabled = true,
                   .requestCalls = {"HasParam ifname", "GetParam ifname", "GetParam ifname",
                                    "HasParam enabled", "GetParam enabled", "GetParam enabled",
                                    "HasParam mac", "GetParam mac", "GetParam mac"}},
        TakeInCase{.name = "OffWithoutMac",
                   .params = R"({"ifname": "eth0", "enabled": false})",
                   .ifname = "eth0",
                   .requestCalls = kOffCalls},
        TakeInCase{.name = "OffMacStringIgnored",
                   .params = R"({"ifname": "eth0", "enabled": false, "mac": "001122334455"})",
                   .ifname = "eth0",
                   .requestCalls = kOffCalls},
        TakeInCase{.name = "OffMacOfAnyType",
                   .params = R"({"ifname": "eth0", "enabled": false, "mac": {"a": 1}})",
                   .ifname = "eth0",
                   .requestCalls = kOffCalls},
        TakeInCase{.name = "EmptyIfname",
                   .params = R"({"ifname": "", "enabled": false})",
                   .requestCalls = kOffCalls}),
    CaseName());

// ---- LoadData ----

struct LoadCase {
  const char* name = nullptr;
  const char* ifname = nullptr;
  const char* factoryContent = nullptr;  // of kolv_mac_address1; nullptr: no such file
  int infoResult = 0;
  int readResult = 0;
  const char* stored = nullptr;  // under the interface's clone key; nullptr: none
  int result = 0;
  std::vector<std::string> reports{};
  std::vector<std::string> logs{};
  std::string macOrig{};
  bool enabledOld = false;
  std::string macOld{};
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

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadDataTest,
    ::testing::Values(
        LoadCase{.name = "NothingStored",
                 .ifname = "eth0",
                 .factoryContent = kMac,
                 .macOrig = "001122334455"},
        LoadCase{.name = "EmptyValueStored",
                 .ifname = "eth0",
                 .factoryContent = kMac,
                 .stored = "",
                 .macOrig = "001122334455"},
        LoadCase{.name = "StoredValueTakenUnchanged",
                 .ifname = "eth0",
                 .factoryContent = kMac,
                 .stored = "aaBB:cc",
                 .macOrig = "001122334455",
                 .enabledOld = true,
                 .macOld = "aaBB:cc"},
        LoadCase{.name = "InfoOtherNegativeIsSuccess",
                 .ifname = "eth0",
                 .factoryContent = kMac,
                 .infoResult = -2,
                 .macOrig = "001122334455"},
        LoadCase{.name = "NoSuchInterface",
                 .ifname = "eth0",
                 .factoryContent = kMac,
                 .infoResult = -1,
                 .result = -1,
                 .reports = {kFailed}},
        // The file number: the number after the first three characters, plus one.
        LoadCase{.name = "NumberTwelveThenLetter", .ifname = "eth12x", .macOrig = FactoryText(13)},
        LoadCase{.name = "FourthCharacterLetter",
                 .ifname = "ethx1",
                 .factoryContent = kMac,
                 .macOrig = "001122334455"},
        LoadCase{.name = "LeadingBlank", .ifname = "eth 5", .macOrig = FactoryText(6)},
        LoadCase{
            .name = "ShortName", .ifname = "br", .factoryContent = kMac, .macOrig = "001122334455"},
        LoadCase{
            .name = "EmptyName", .ifname = "", .factoryContent = kMac, .macOrig = "001122334455"},
        LoadCase{.name = "LongNameCutInTheKey",
                 .ifname = "eth1xxxxxxxxxxx",
                 .stored = "0a0b0c0d0e0f",
                 .macOrig = FactoryText(2),
                 .enabledOld = true,
                 .macOld = "0a0b0c0d0e0f"},
        LoadCase{.name = "LargestIntNumber",
                 .ifname = "eth2147483646",
                 .macOrig = FactoryText(2147483647)},
        LoadCase{.name = "NumberBeyondInt",
                 .ifname = "eth2147483647",
                 .result = -1,
                 .reports = {kFailed},
                 .logs = {Open("2147483648")}},
        LoadCase{.name = "SmallestIntNumber",
                 .ifname = "eth-2147483648",
                 .macOrig = FactoryText(-2147483647)},
        LoadCase{.name = "NumberBeyondLongLong",
                 .ifname = "eth99999999999999999999999",
                 .result = -1,
                 .reports = {kFailed},
                 .logs = {Open("9223372036854775807")}},
        LoadCase{.name = "NegativeNumber",
                 .ifname = "eth-5",
                 .result = -1,
                 .reports = {kFailed},
                 .logs = {Open("-4")}},
        // The factory file's text.
        LoadCase{.name = "NoFactoryFile",
                 .ifname = "eth0",
                 .result = -1,
                 .reports = {kFailed},
                 .logs = {Open("1")}},
        LoadCase{.name = "LongFirstLineCut",
                 .ifname = "eth0",
                 .factoryContent = "00112233445566778899\n",
                 .macOrig = "001122334455"},
        LoadCase{.name = "ElevenThenNewline",
                 .ifname = "eth0",
                 .factoryContent = "00112233445\n",
                 .macOrig = "00112233445\n"},
        LoadCase{.name = "NotHexStillTaken",
                 .ifname = "eth0",
                 .factoryContent = "factory-mac!",
                 .macOrig = "factory-mac!"},
        LoadCase{.name = "TenThenNewline",
                 .ifname = "eth0",
                 .factoryContent = "0011223344\n",
                 .result = -1,
                 .reports = {kFailed},
                 .logs = {Read("1")},
                 .macOrig = "0011223344\n"},
        LoadCase{.name = "ElevenWithoutNewline",
                 .ifname = "eth0",
                 .factoryContent = "00112233445",
                 .result = -1,
                 .reports = {kFailed},
                 .logs = {Read("1")},
                 .macOrig = "00112233445"},
        LoadCase{.name = "EmptyFile",
                 .ifname = "eth0",
                 .factoryContent = "",
                 .result = -1,
                 .reports = {kFailed},
                 .logs = {Read("1")}},
        // The configuration read.
        LoadCase{.name = "ReadFails",
                 .ifname = "eth0",
                 .factoryContent = kMac,
                 .readResult = -1,
                 .stored = "001122334455",
                 .result = -1,
                 .reports = {kFailed},
                 .logs = {"Failed to get the clone status of mac (eth0)"},
                 .macOrig = "001122334455"},
        LoadCase{.name = "ReadFailsOtherwise",
                 .ifname = "eth0",
                 .factoryContent = kMac,
                 .readResult = -2,
                 .stored = "001122334455",
                 .result = -2,
                 .logs = {"Failed to get the clone status of mac (eth0)"},
                 .macOrig = "001122334455"}),
    CaseName());

// ---- SetMAC and WriteConf ----

struct ApplyCase {
  const char* name = nullptr;
  bool enabled = false;
  std::string mac{};
  const char* ifname = nullptr;
  int execResult = 0;
  int writeResult = 0;
  int setMacResult = 0;
  int writeConfResult = 0;
  std::vector<std::string> calls{};
  std::vector<std::string> reports{};
  std::vector<std::string> logs{};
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

INSTANTIATE_TEST_SUITE_P(
    Cases, SetMacWriteConfTest,
    ::testing::Values(
        ApplyCase{.name = "On",
                  .enabled = true,
                  .mac = "02AAbb:cc",
                  .ifname = "eth0",
                  .calls = {kExec + "02AAbb:cc", kWrite + "02AAbb:cc|0"}},
        ApplyCase{.name = "OffUsesTheFactoryMac",
                  .ifname = "eth0",
                  .calls = {kExec + "00aabbccdd01", kWrite + "|0"}},
        ApplyCase{.name = "LongMacCutForTheCommandOnly",
                  .enabled = true,
                  .mac = kLongMac,
                  .ifname = "eth0",
                  .calls = {kExec + kLongMac.substr(0, 99), kWrite + kLongMac + "|0"}},
        ApplyCase{
            .name = "LongIfnameCutInTheKey",
            .enabled = true,
            .mac = "02aabbccddee",
            .ifname = "eth0123456789",
            .calls =
                {"ORVACExec /sbin/ifconfig|eth0123456789|hw|ether|02aabbccddee",
                 "ORVACFileSetKeyValue /etc/kolvinfo.conf|macclone_eth0123456|02aabbccddee|0"}},
        ApplyCase{.name = "ExitStatusOne",
                  .enabled = true,
                  .mac = "02aabbccddee",
                  .ifname = "eth0",
                  .execResult = 1 << 8,
                  .setMacResult = -1,
                  .calls = {kExec + "02aabbccddee", kWrite + "02aabbccddee|0"},
                  .reports = {kFailed},
                  .logs = {kIfconfigLog}},
        ApplyCase{.name = "KilledBySignal",
                  .enabled = true,
                  .mac = "02aabbccddee",
                  .ifname = "eth0",
                  .execResult = 15,
                  .setMacResult = -1,
                  .calls = {kExec + "02aabbccddee", kWrite + "02aabbccddee|0"},
                  .reports = {kFailed},
                  .logs = {kIfconfigLog}},
        ApplyCase{.name = "CannotStart",
                  .enabled = true,
                  .mac = "02aabbccddee",
                  .ifname = "eth0",
                  .execResult = -1,
                  .setMacResult = -1,
                  .calls = {kExec + "02aabbccddee", kWrite + "02aabbccddee|0"},
                  .reports = {kFailed},
                  .logs = {kIfconfigLog}},
        ApplyCase{.name = "WriteFails",
                  .enabled = true,
                  .mac = "02aabbccddee",
                  .ifname = "eth0",
                  .writeResult = -1,
                  .writeConfResult = -1,
                  .calls = {kExec + "02aabbccddee", kWrite + "02aabbccddee|0"},
                  .reports = {kFailed},
                  .logs = {kWriteLog}},
        ApplyCase{.name = "WriteFailsOtherwise",
                  .enabled = true,
                  .mac = "02aabbccddee",
                  .ifname = "eth0",
                  .writeResult = -9,
                  .writeConfResult = -1,
                  .calls = {kExec + "02aabbccddee", kWrite + "02aabbccddee|0"},
                  .reports = {kFailed},
                  .logs = {kWriteLog}},
        ApplyCase{.name = "WritePositiveIsSuccess",
                  .enabled = true,
                  .mac = "02aabbccddee",
                  .ifname = "eth0",
                  .writeResult = 2,
                  .calls = {kExec + "02aabbccddee", kWrite + "02aabbccddee|0"}}),
    CaseName());

// ---- ConvertMACFormat ----

struct ConvertCase {
  const char* name = nullptr;
  bool enabled = false;
  const char* text = nullptr;  // _strMAC when enabled, else the factory MAC text
  int result = 0;
  const char* bytes = nullptr;  // the address bytes afterwards; they start as ee:ee:ee:ee:ee:ee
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

INSTANTIATE_TEST_SUITE_P(Cases, ConvertTest,
                         ::testing::Values(ConvertCase{.name = "BothCases",
                                                       .enabled = true,
                                                       .text = "001122aabbCC",
                                                       .bytes = "00:11:22:aa:bb:cc"},
                                           ConvertCase{.name = "HighHalfFirst",
                                                       .enabled = true,
                                                       .text = "f00fA5c3019b",
                                                       .bytes = "f0:0f:a5:c3:01:9b"},
                                           ConvertCase{.name = "FactoryWhenOff",
                                                       .text = "00aabbccdd01",
                                                       .bytes = "00:aa:bb:cc:dd:01"},
                                           ConvertCase{.name = "FourteenDigits",
                                                       .enabled = true,
                                                       .text = "0102030405060708",
                                                       .bytes = "01:02:03:04:05:06"},
                                           ConvertCase{.name = "TrailingGarbage",
                                                       .enabled = true,
                                                       .text = "010203040506zz",
                                                       .bytes = "01:02:03:04:05:06"},
                                           ConvertCase{.name = "Colons",
                                                       .enabled = true,
                                                       .text = "00:11:22:33:44:55",
                                                       .result = -1,
                                                       .bytes = "00:ee:ee:ee:ee:ee"},
                                           ConvertCase{.name = "Dashes",
                                                       .enabled = true,
                                                       .text = "0011-22334455",
                                                       .result = -1,
                                                       .bytes = "00:11:ee:ee:ee:ee"},
                                           ConvertCase{.name = "BadLowHalf",
                                                       .enabled = true,
                                                       .text = "0g1122334455",
                                                       .result = -1,
                                                       .bytes = "ee:ee:ee:ee:ee:ee"},
                                           ConvertCase{.name = "TenDigits",
                                                       .enabled = true,
                                                       .text = "0011223344",
                                                       .result = -1,
                                                       .bytes = "00:11:22:33:44:ee"},
                                           ConvertCase{.name = "OddLength",
                                                       .enabled = true,
                                                       .text = "00112233445",
                                                       .result = -1,
                                                       .bytes = "00:11:22:33:44:ee"},
                                           ConvertCase{.name = "Empty",
                                                       .enabled = true,
                                                       .text = "",
                                                       .result = -1,
                                                       .bytes = "ee:ee:ee:ee:ee:ee"},
                                           ConvertCase{.name = "Newline",
                                                       .text = "00112233445\n",
                                                       .result = -1,
                                                       .bytes = "00:11:22:33:44:ee"}),
                         CaseName());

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
  const char* name = nullptr;
  bool on = false, onOld = false;
  const char* mac = nullptr;
  const char* macOld = nullptr;
  bool change = false;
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

INSTANTIATE_TEST_SUITE_P(
    Cases, NeedSetTest,
    ::testing::Values(
        NeedCase{.name = "SameOn", .on = true, .onOld = true, .mac = "0011aa", .macOld = "0011aa"},
        NeedCase{.name = "SameOff", .on = false, .onOld = false, .mac = "", .macOld = ""},
        NeedCase{.name = "TurnedOn",
                 .on = true,
                 .onOld = false,
                 .mac = "",
                 .macOld = "",
                 .change = true},
        NeedCase{.name = "TurnedOff",
                 .on = false,
                 .onOld = true,
                 .mac = "",
                 .macOld = "x",
                 .change = true},
        NeedCase{.name = "LetterCaseDiffers",
                 .on = true,
                 .onOld = true,
                 .mac = "0011aa",
                 .macOld = "0011AA",
                 .change = true},
        NeedCase{.name = "OldMacLonger",
                 .on = true,
                 .onOld = true,
                 .mac = "0011aa",
                 .macOld = "0011aa0",
                 .change = true}),
    CaseName());

}  // namespace
}  // namespace macclone_test
