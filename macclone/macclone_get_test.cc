// SPDX-License-Identifier: Apache-2.0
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
  const char* name = nullptr;
  const char* params = nullptr;
  // What the configuration holds: key -> value.
  std::vector<std::pair<std::string, std::string>> stored{};
  int readResult = 0;
  std::vector<std::string> reports{};
  std::vector<std::string> logs{};
  std::vector<std::string> sysCalls{};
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

INSTANTIATE_TEST_SUITE_P(
    Cases, GetTest,
    ::testing::Values(
        GetCase{.name = "NothingStored",
                .params = R"({"ifname": "eth0"})",
                .reports = {R"(success {"enabled":false,"ifname":"eth0","mac":""})"},
                .sysCalls = {std::string(kRead) + "macclone_eth0|20|0"}},
        GetCase{.name = "EmptyValueStored",
                .params = R"({"ifname": "eth0"})",
                .stored = {{"macclone_eth0", ""}},
                .reports = {R"(success {"enabled":false,"ifname":"eth0","mac":""})"},
                .sysCalls = {std::string(kRead) + "macclone_eth0|20|0"}},
        GetCase{.name = "StoredMacKeepsItsCase",
                .params = R"({"ifname": "eth0"})",
                .stored = {{"macclone_eth0", "00aaBBccDDee"}},
                .reports = {R"(success {"enabled":true,"ifname":"eth0","mac":"00aaBBccDDee"})"},
                .sysCalls = {std::string(kRead) + "macclone_eth0|20|0"}},
        GetCase{.name = "AnyNonEmptyValueIsOn",
                .params = R"({"ifname": "eth1"})",
                .stored = {{"macclone_eth1", "junk"}},
                .reports = {R"(success {"enabled":true,"ifname":"eth1","mac":"junk"})"},
                .sysCalls = {std::string(kRead) + "macclone_eth1|20|0"}},
        GetCase{.name = "EmptyName",
                .params = R"({"ifname": ""})",
                .stored = {{"macclone_", "001122334455"}},
                .reports = {R"(success {"enabled":true,"ifname":"","mac":"001122334455"})"},
                .sysCalls = {std::string(kRead) + "macclone_|20|0"}},
        GetCase{
            .name = "TenCharacterNameUsedWhole",
            .params = R"({"ifname": "wlan012345"})",
            .stored = {{"macclone_wlan012345", "0a0b0c0d0e0f"}},
            .reports = {R"(success {"enabled":true,"ifname":"wlan012345","mac":"0a0b0c0d0e0f"})"},
            .sysCalls = {std::string(kRead) + "macclone_wlan012345|20|0"}},
        GetCase{.name = "LongNameCutInTheKey",
                .params = R"({"ifname": "wlan0123456789"})",
                .stored = {{"macclone_wlan012345", "0a0b0c0d0e0f"}},
                .reports =
                    {R"(success {"enabled":true,"ifname":"wlan0123456789","mac":"0a0b0c0d0e0f"})"},
                .sysCalls = {std::string(kRead) + "macclone_wlan012345|20|0"}},
        GetCase{
            .name = "OtherLongNameSharesTheKey",
            .params = R"({"ifname": "wlan012345xy"})",
            .stored = {{"macclone_wlan012345", "0a0b0c0d0e0f"}},
            .reports = {R"(success {"enabled":true,"ifname":"wlan012345xy","mac":"0a0b0c0d0e0f"})"},
            .sysCalls = {std::string(kRead) + "macclone_wlan012345|20|0"}},
        GetCase{.name = "ReadSucceedsWithPositiveResult",
                .params = R"({"ifname": "eth0"})",
                .stored = {{"macclone_eth0", "001122334455"}},
                .readResult = 3,
                .reports = {R"(success {"enabled":true,"ifname":"eth0","mac":"001122334455"})"},
                .sysCalls = {std::string(kRead) + "macclone_eth0|20|0"}},
        GetCase{.name = "NoIfname", .params = R"({})", .reports = {kBadIfname}},
        GetCase{.name = "IfnameNumber", .params = R"({"ifname": 1})", .reports = {kBadIfname}},
        GetCase{.name = "IfnameBool", .params = R"({"ifname": true})", .reports = {kBadIfname}},
        GetCase{
            .name = "IfnameArray", .params = R"({"ifname": ["eth0"]})", .reports = {kBadIfname}},
        GetCase{.name = "IfnameNull", .params = R"({"ifname": null})", .reports = {kBadIfname}},
        GetCase{.name = "Vlan",
                .params = R"({"ifname": "eth0.2"})",
                .reports = {"error 4300 null"},
                .logs = {"Mac clone has not support Vlan yet."}},
        GetCase{.name = "ReadFails",
                .params = R"({"ifname": "eth0"})",
                .readResult = -1,
                .reports = {"error 4300 null"},
                .logs = {"Failed to get the clone status of mac (eth0)"},
                .sysCalls = {std::string(kRead) + "macclone_eth0|20|0"}},
        GetCase{.name = "ReadFailsOtherwise",
                .params = R"({"ifname": "eth0"})",
                .readResult = -7,
                .reports = {"error 4300 null"},
                .logs = {"Failed to get the clone status of mac (eth0)"},
                .sysCalls = {std::string(kRead) + "macclone_eth0|20|0"}}),
    CaseName());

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
  const char* name = nullptr;
  const char* ifname = nullptr;
  bool vlan = false;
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

INSTANTIATE_TEST_SUITE_P(
    Names, VlanTest,
    ::testing::Values(VlanCase{.name = "Plain", .ifname = "eth0"},
                      VlanCase{.name = "Empty", .ifname = ""},
                      VlanCase{.name = "OneDot", .ifname = "eth0.2", .vlan = true},
                      VlanCase{.name = "TwoDots", .ifname = "br0.100.1", .vlan = true},
                      VlanCase{.name = "DotAlone", .ifname = ".", .vlan = true},
                      VlanCase{.name = "LeadingDot", .ifname = ".eth0", .vlan = true},
                      VlanCase{.name = "TrailingDot", .ifname = "eth0.", .vlan = true}),
    CaseName());

}  // namespace
}  // namespace macclone_test
