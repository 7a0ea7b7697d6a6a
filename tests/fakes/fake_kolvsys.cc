// SPDX-License-Identifier: Apache-2.0
#include "fake_kolvsys.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kolvfake {
namespace {

FakeSys g_sys;

std::string Text(const char* s) { return s ? s : "(null)"; }

SysCall& Record(std::string name, const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) name += (i == 0 ? " " : "|") + args[i];
  SysCall call{};
  call.text = std::move(name);
  g_sys.calls.push_back(call);
  return g_sys.calls.back();
}

}  // namespace

FakeSys& Sys() { return g_sys; }

void ResetSys() { g_sys = FakeSys(); }

std::vector<std::string> FakeSys::Texts() const {
  std::vector<std::string> out;
  for (const SysCall& c : calls) out.push_back(c.text);
  return out;
}

}  // namespace kolvfake

using kolvfake::g_sys;
using kolvfake::Record;
using kolvfake::Text;

extern "C" {

int KOLVNetIFGetInfoEx(const char* ifname, int flags, NetCardInfo* info) {
  Record("KOLVNetIFGetInfoEx", {Text(ifname), std::to_string(flags)}).card = *info;
  if (g_sys.ifGetInfoResult != -1) {
    *info = g_sys.ifInfo;
    if (info->szIfname[0] == '\0' && ifname)
      std::strncpy(info->szIfname, ifname, sizeof info->szIfname - 1);
  }
  return g_sys.ifGetInfoResult;
}

int ORVACFileGetKeyValue(const char* path, const char* key, char* value, size_t size, int flags) {
  Record("ORVACFileGetKeyValue",
         {Text(path), Text(key), std::to_string(size), std::to_string(flags)});
  if (g_sys.getKeyResult < 0) return g_sys.getKeyResult;
  auto it = g_sys.store.find({Text(path), Text(key)});
  if (it != g_sys.store.end() && size > 0) {
    const size_t n = std::min(it->second.size(), size - 1);
    std::memcpy(value, it->second.data(), n);
    value[n] = '\0';
  }
  return g_sys.getKeyResult;
}

int ORVACFileSetKeyValue(const char* path, const char* key, const char* value, int flags) {
  Record("ORVACFileSetKeyValue", {Text(path), Text(key), Text(value), std::to_string(flags)});
  if (g_sys.setKeyResult >= 0) g_sys.store[{Text(path), Text(key)}] = Text(value);
  return g_sys.setKeyResult;
}

int ORVACExec(const char* path, const char* arg1, const char* arg2, const char* arg3,
              const char* arg4) {
  Record("ORVACExec", {Text(path), Text(arg1), Text(arg2), Text(arg3), Text(arg4)});
  return g_sys.execResult;
}

int KOLVIGetDHCPTestNetInfo(NetCardInfo* info) {
  Record("KOLVIGetDHCPTestNetInfo", {}).card = *info;
  if (g_sys.dhcpTestEffect) g_sys.dhcpTestEffect(info);
  return g_sys.dhcpTestResult;
}

int ORVAServiceStopBeforeIPChange(void) {
  Record("ORVAServiceStopBeforeIPChange", {});
  return g_sys.stopResult;
}

int KOLVNetSetCard1(const NetCardInfo* info, int flags) {
  Record("KOLVNetSetCard1", {std::to_string(flags)}).card = *info;
  return g_sys.setCardResult;
}

int ORVANetService(uint32_t service, int action, NetServiceOptions* opts) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%x", service);
  Record("ORVANetService", {hex, std::to_string(action)}).options = *opts;
  return g_sys.netServiceResult;
}

int KOLVNetIFGetClone(const char* ifname, int flags, KOLVNetIFClone* clone) {
  Record("KOLVNetIFGetClone", {Text(ifname), std::to_string(flags)});
  if (g_sys.cloneResult == -1) {
    errno = g_sys.cloneErrno;
    return -1;
  }
  *clone = g_sys.clone;
  return g_sys.cloneResult;
}

int KOLVNetIFGetSwitch(const char* ifname, int flags, KOLVNetIFSwitch* sw) {
  Record("KOLVNetIFGetSwitch", {Text(ifname), std::to_string(flags)});
  if (g_sys.switchResult == -1) {
    errno = g_sys.switchErrno;
    return -1;
  }
  *sw = g_sys.lastSwitch;
  return g_sys.switchResult;
}

}  // extern "C"
