// SPDX-License-Identifier: Apache-2.0
// The backend test against the fake system library: the interface's address is what
// the last ifconfig command gave it.
#include <cctype>

#include "fake_kolvsys.h"
#include "macclone_backend.h"

namespace macclone_backend {
namespace {
const std::string kInitialMac = "02:00:00:00:00:99";
std::string g_refused;
}  // namespace

const char* Name() { return "fake"; }

std::string MakeInterface(const std::string& ifname, bool up, bool manual) {
  (void)ifname;
  kolvfake::ResetSys();
  kolvfake::Sys().ifInfo.blActive = up;
  kolvfake::Sys().ifInfo.blManual = manual;
  return "";
}

void RemoveInterface(const std::string&) { g_refused.clear(); }

std::string InterfaceMac(const std::string& ifname) {
  const std::string prefix = "ORVACExec /sbin/ifconfig|" + ifname + "|hw|ether|";
  std::string mac;
  for (const kolvfake::SysCall& call : kolvfake::Sys().calls)
    if (call.text.compare(0, prefix.size(), prefix) == 0 &&
        call.text.substr(prefix.size()) != g_refused)
      mac = call.text.substr(prefix.size());
  if (mac.empty()) return kInitialMac;
  std::string text;
  for (size_t i = 0; i < mac.size(); ++i) {
    if (i > 0 && i % 2 == 0) text += ':';
    text += static_cast<char>(std::tolower(static_cast<unsigned char>(mac[i])));
  }
  return text;
}

void RefuseAddress(const std::string& mac) {
  g_refused = mac;
  kolvfake::Sys().execResult = 1 << 8;  // ifconfig's exit status 1
}

}  // namespace macclone_backend
