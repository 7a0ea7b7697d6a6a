// SPDX-License-Identifier: Apache-2.0
// Helpers of the module's unit tests: calling a method as the host does, reaching the
// handler's steps, and the fixtures at the module's absolute paths.
#ifndef KOLV_MACCLONE_MACCLONE_TESTING_H_
#define KOLV_MACCLONE_MACCLONE_TESTING_H_

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "case_name.h"
#include "fake_kolvsys.h"
#include "fake_webapi.h"
#include "macclone_handler.h"
#include "sandbox.h"
#include "syslog_capture.h"

// The handler's private steps and fields, for tests of one step at a time.
class MACCloneHandlerPeer {
 public:
  explicit MACCloneHandlerPeer(MACCloneHandler& h) : h_(h) {}
  int GetData() { return h_.GetData(); }
  int CheckData() { return h_.CheckData(); }
  int LoadData() { return h_.LoadData(); }
  int SetMAC() { return h_.SetMAC(); }
  int WriteConf() { return h_.WriteConf(); }
  int ConvertMACFormat() { return h_.ConvertMACFormat(); }
  int SetNetwork() { return h_.SetNetwork(); }
  bool NeedSetMACClone() { return h_.NeedSetMACClone(); }
  bool IsVlanIfname() { return h_.IsVlanIfname(); }

  std::string& ifname() { return h_._strIfname; }
  std::string& mac() { return h_._strMAC; }
  std::string& macOld() { return h_._strMACOld; }
  std::string& macOrig() { return h_._strMACOrig; }
  bool& enabled() { return h_._blEnabledMACClone; }
  bool& enabledOld() { return h_._blEnabledMACCloneOld; }
  NetCardInfo& netInfo() { return h_._NetInfo; }
  const Json::Value& data() { return h_._jsData; }

 private:
  MACCloneHandler& h_;
};

namespace macclone_test {

constexpr const char* kLogFile = "macclone_handler.cpp";
constexpr const char* kApi = "KOLV.Core.Network.MACClone";

// The module's log lines since the test began, without their "file:line " part.
inline std::vector<std::string> Logged() { return kolvfake::LogTexts(kLogFile); }

// The entry function of `method` in the module's table.
inline APIEntryFunc Entry(const std::string& method) {
  for (const APITableEntry* row = GetAPITable(); row->apiName; ++row)
    if (method == row->methodName) return row->entryFunc;
  ADD_FAILURE() << "no method " << method;
  return nullptr;
}

// The text of a NetCardInfo's hardware address, "aa:bb:...".
inline std::string HwAddr(const NetCardInfo& info) {
  char text[18];
  const uint8_t* a = info.abHwAddr;
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4],
                a[5]);
  return text;
}

// Puts a factory MAC file /proc/sys/kernel/kolv_mac_address<n> into the sandbox.
inline void PutFactoryMac(long long n, const std::string& content) {
  kolvtest::MakeWritable("/proc/sys/kernel", true);
  kolvtest::PutFile("/proc/sys/kernel/kolv_mac_address" + std::to_string(n), content);
}

// The number of open file descriptors of this process.
inline int OpenFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int n = 0;
  while (readdir(dir)) ++n;
  closedir(dir);
  return n;
}

// Clears the fake system library and the captured log before each test.
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kolvfake::ResetSys();
    kolvfake::ClearLogs();
  }
};

// Success payload of both applies of `set`.
constexpr const char* kRedirect =
    R"(success {"auth_key":"","ip_list":[],"port":"","redirect":true,"secure":false})";

using kolvtest::CaseName;

namespace {

// Cases print as their names in test output.
template <typename Case>
auto operator<<(std::ostream& os, const Case& c) -> decltype(c.name, os) {
  return os << c.name;
}

}  // namespace
}  // namespace macclone_test

#endif  // KOLV_MACCLONE_MACCLONE_TESTING_H_
