// The `get` method: the stored clone state of one interface.
#include <gmock/gmock.h>

#include "macclone_testing.h"

namespace macclone_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr const char* kRead = "ORVACFileGetKeyValue /etc/kolvinfo.conf|";

struct GetCase {
  const char* name;
  const char* params;
  // What the configuration holds: key -> value.
  std::vector<std::pair<std::string, std::string>> stored;
  int readResult;
  std::vector<std::string> reports;
  std::vector<std::string> logs;
  std::vector<std::string> sysCalls;
};

class GetTest : public ModuleTest, public ::testing::WithParamInterface<GetCase> {};

TEST_P(GetTest, AnswersFromTheCloneKey) {
  const GetCase& c = GetParam();
  for (const auto& kv : c.stored)
    kolvfake::Sys().store[{"/etc/kolvinfo.conf", kv.first}] = kv.second;
  kolvfake::Sys().getKeyResult = c.readResult;
  kolvfake::RecordingRequest request(c.params);
  kolvfake::RecordingResponse response;

  Entry("get")(&request, &response);

  EXPECT_THAT(response.Texts(), ElementsAreArray(c.reports));
  EXPECT_THAT(Logged(), ElementsAreArray(c.logs));
  EXPECT_THAT(kolvfake::Sys().Texts(), ElementsAreArray(c.sysCalls));
}

const std::string kBadIfname = R"(error 4302 "ifname")";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, GetTest,
    ::testing::Values(
        GetCase{"NothingStored", R"({"ifname": "eth0"})", {}, 0,
                {R"(success {"enabled":false,"ifname":"eth0","mac":""})"}, {},
                {std::string(kRead) + "macclone_eth0|20|0"}},
        GetCase{"EmptyValueStored", R"({"ifname": "eth0"})", {{"macclone_eth0", ""}}, 0,
                {R"(success {"enabled":false,"ifname":"eth0","mac":""})"}, {},
                {std::string(kRead) + "macclone_eth0|20|0"}},
        GetCase{"StoredMacKeepsItsCase", R"({"ifname": "eth0"})",
                {{"macclone_eth0", "00aaBBccDDee"}}, 0,
                {R"(success {"enabled":true,"ifname":"eth0","mac":"00aaBBccDDee"})"}, {},
                {std::string(kRead) + "macclone_eth0|20|0"}},
        GetCase{"AnyNonEmptyValueIsOn", R"({"ifname": "eth1"})", {{"macclone_eth1", "junk"}}, 0,
                {R"(success {"enabled":true,"ifname":"eth1","mac":"junk"})"}, {},
                {std::string(kRead) + "macclone_eth1|20|0"}},
        GetCase{"EmptyName", R"({"ifname": ""})", {{"macclone_", "001122334455"}}, 0,
                {R"(success {"enabled":true,"ifname":"","mac":"001122334455"})"}, {},
                {std::string(kRead) + "macclone_|20|0"}},
        GetCase{"TenCharacterNameUsedWhole", R"({"ifname": "wlan012345"})",
                {{"macclone_wlan012345", "0a0b0c0d0e0f"}}, 0,
                {R"(success {"enabled":true,"ifname":"wlan012345","mac":"0a0b0c0d0e0f"})"}, {},
                {std::string(kRead) + "macclone_wlan012345|20|0"}},
        GetCase{"LongNameCutInTheKey", R"({"ifname": "wlan0123456789"})",
                {{"macclone_wlan012345", "0a0b0c0d0e0f"}}, 0,
                {R"(success {"enabled":true,"ifname":"wlan0123456789","mac":"0a0b0c0d0e0f"})"},
                {},
                {std::string(kRead) + "macclone_wlan012345|20|0"}},
        GetCase{"OtherLongNameSharesTheKey", R"({"ifname": "wlan012345xy"})",
                {{"macclone_wlan012345", "0a0b0c0d0e0f"}}, 0,
                {R"(success {"enabled":true,"ifname":"wlan012345xy","mac":"0a0b0c0d0e0f"})"}, {},
                {std::string(kRead) + "macclone_wlan012345|20|0"}},
        GetCase{"ReadSucceedsWithPositiveResult", R"({"ifname": "eth0"})",
                {{"macclone_eth0", "001122334455"}}, 3,
                {R"(success {"enabled":true,"ifname":"eth0","mac":"001122334455"})"}, {},
                {std::string(kRead) + "macclone_eth0|20|0"}},
        GetCase{"NoIfname", R"({})", {}, 0, {kBadIfname}, {}, {}},
        GetCase{"IfnameNumber", R"({"ifname": 1})", {}, 0, {kBadIfname}, {}, {}},
        GetCase{"IfnameBool", R"({"ifname": true})", {}, 0, {kBadIfname}, {}, {}},
        GetCase{"IfnameArray", R"({"ifname": ["eth0"]})", {}, 0, {kBadIfname}, {}, {}},
        GetCase{"IfnameNull", R"({"ifname": null})", {}, 0, {kBadIfname}, {}, {}},
        GetCase{"Vlan", R"({"ifname": "eth0.2"})", {}, 0, {"error 4300 null"},
                {"Mac clone has not support Vlan yet."}, {}},
        GetCase{"ReadFails", R"({"ifname": "eth0"})", {}, -1, {"error 4300 null"},
                {"Failed to get the clone status of mac (eth0)"},
                {std::string(kRead) + "macclone_eth0|20|0"}},
        GetCase{"ReadFailsOtherwise", R"({"ifname": "eth0"})", {}, -7, {"error 4300 null"},
                {"Failed to get the clone status of mac (eth0)"},
                {std::string(kRead) + "macclone_eth0|20|0"}}),
    [](const ::testing::TestParamInfo<GetCase>& info) { return std::string(info.param.name); });
// clang-format on

TEST_F(ModuleTest, GetReadsIfnameWithNullDefaults) {
  kolvfake::RecordingRequest request(R"({"ifname": "eth0"})");
  kolvfake::RecordingResponse response;
  Entry("get")(&request, &response);
  EXPECT_THAT(request.calls, ElementsAre("HasParam ifname", "GetParam ifname", "GetParam ifname"));
}

// GetData passes a failed read's own result on; Get turns every failure into -1.
TEST_F(ModuleTest, GetDataReturnsTheReadsResult) {
  kolvfake::Sys().getKeyResult = -7;
  kolvfake::RecordingRequest request(R"({"ifname": "eth0"})");
  kolvfake::RecordingResponse response;
  {
    MACCloneHandler handler(&request, &response);
    EXPECT_EQ(MACCloneHandlerPeer(handler).GetData(), -7);
    EXPECT_TRUE(MACCloneHandlerPeer(handler).data().isNull());
  }
  {
    MACCloneHandler handler(&request, &response);
    EXPECT_EQ(handler.Get(), -1);
  }
  EXPECT_THAT(response.Texts(), ElementsAre("error 4300 null", "error 4300 null"));
}

struct VlanCase {
  const char* ifname;
  bool vlan;
};

class VlanTest : public ModuleTest, public ::testing::WithParamInterface<VlanCase> {};

TEST_P(VlanTest, ADotAnywhereMakesAVlanName) {
  kolvfake::RecordingRequest request;
  kolvfake::RecordingResponse response;
  MACCloneHandler handler(&request, &response);
  MACCloneHandlerPeer peer(handler);
  peer.ifname() = GetParam().ifname;
  EXPECT_EQ(peer.IsVlanIfname(), GetParam().vlan);
  EXPECT_THAT(Logged(), IsEmpty());
  EXPECT_THAT(response.Texts(), IsEmpty());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Names, VlanTest,
                         ::testing::Values(VlanCase{"eth0", false}, VlanCase{"", false},
                                           VlanCase{"eth0.2", true}, VlanCase{"br0.100.1", true},
                                           VlanCase{".", true}, VlanCase{".eth0", true},
                                           VlanCase{"eth0.", true}));
// clang-format on

}  // namespace
}  // namespace macclone_test
