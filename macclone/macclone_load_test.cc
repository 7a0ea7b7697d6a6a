// SPDX-License-Identifier: Apache-2.0
// Loads the built module with dlopen, as a host does, and reads its table. This program
// provides the system library (the fake) and syslog to the module.
#include <dlfcn.h>
#include <gmock/gmock.h>

#include <cstring>

#include "fake_kolvsys.h"
#include "fake_webapi.h"
#include "kolv_webapi.h"
#include "syslog_capture.h"

namespace {

using ::testing::ElementsAre;

class LoadedModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kolvfake::ResetSys();
    kolvfake::ClearLogs();
    handle_ = dlopen(MACCLONE_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    get_table_ = reinterpret_cast<GetAPITableFunc>(dlsym(handle_, KOLV_API_TABLE_SYMBOL));
    ASSERT_NE(get_table_, nullptr) << dlerror();
  }
  void TearDown() override {
    if (handle_) {
      EXPECT_EQ(dlclose(handle_), 0);
    }
  }
  APIEntryFunc Entry(const char* method) {
    for (const APITableEntry* row = get_table_(); row->apiName; ++row)
      if (std::strcmp(row->methodName, method) == 0) return row->entryFunc;
    return nullptr;
  }

  void* handle_ = nullptr;
  GetAPITableFunc get_table_ = nullptr;
};

TEST_F(LoadedModuleTest, TableHasThreeRowsAndAnEndRow) {
  const APITableEntry* table = get_table_();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table, dlsym(handle_, "gTable"));
  EXPECT_EQ(get_table_(), table);

  const char* const methods[] = {"get", "set", "getRemoteMACAddress"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(methods[i]);
    EXPECT_STREQ(table[i].apiName, "KOLV.Core.Network.MACClone");
    EXPECT_EQ(table[i].apiName, table[0].apiName);
    EXPECT_EQ(table[i].version, 1);
    EXPECT_STREQ(table[i].methodName, methods[i]);
    EXPECT_NE(table[i].entryFunc, nullptr);
  }
  EXPECT_NE(table[0].entryFunc, table[1].entryFunc);
  EXPECT_NE(table[1].entryFunc, table[2].entryFunc);
  EXPECT_NE(table[0].entryFunc, table[2].entryFunc);
  const APITableEntry zero{};
  EXPECT_EQ(std::memcmp(&table[3], &zero, sizeof zero), 0);
}

TEST_F(LoadedModuleTest, OnlyTheTableIsExported) {
  EXPECT_EQ(dlsym(handle_, "Get"), nullptr);
  EXPECT_EQ(dlsym(handle_, "_Z3GetPN4KOLV10APIRequestEPNS_11APIResponseE"), nullptr);
  EXPECT_EQ(dlsym(handle_, "_ZN15MACCloneHandler8CallbackEPv"), nullptr);
}

// The loaded module reaches the host's system library and syslog, and logs under its
// source file's name.
TEST_F(LoadedModuleTest, ServesARequest) {
  kolvfake::Sys().store[{"/etc/kolvinfo.conf", "macclone_eth1"}] = "02aabbccddee";
  kolvfake::RecordingRequest request(R"({"ifname": "eth1"})");
  kolvfake::RecordingResponse response;
  Entry("get")(&request, &response);
  EXPECT_THAT(response.Texts(),
              ElementsAre(R"(success {"enabled":true,"ifname":"eth1","mac":"02aabbccddee"})"));

  kolvfake::RecordingRequest vlan(R"({"ifname": "eth1.5"})");
  kolvfake::RecordingResponse refused;
  Entry("get")(&vlan, &refused);
  EXPECT_THAT(refused.Texts(), ElementsAre("error 4300 null"));
  EXPECT_THAT(kolvfake::LogTexts("macclone_handler.cpp"),
              ElementsAre("Mac clone has not support Vlan yet."));
}

}  // namespace
