// SPDX-License-Identifier: Apache-2.0
// The MAC clone module's facts: where it keeps an interface's clone setting and where it
// reads the interface's factory MAC. The library's one copy of both rules.
#ifndef KOLV_SYSLIB_CLONE_H_
#define KOLV_SYSLIB_CLONE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "kolv_sys_status.h"

namespace kolvsys {

extern const char kCloneConfPath[];  // "/etc/kolvinfo.conf"

// The clone key of `ifname`: "macclone_" and the name's first 10 bytes, as the module's
// 20-byte buffer holds it.
std::string CloneKey(const std::string& ifname);

// The factory MAC file of `ifname` as the module opens it:
// /proc/sys/kernel/kolv_mac_address<N>, N the number that strtoll reads after the name's
// first three characters (all of a shorter name), plus one (LLONG_MAX stays). "" when
// strtoll overflows or N is out of int range: the module opens no file then.
std::string FactoryMacFile(const std::string& ifname);

// The factory MAC text of the file at `path` as the module reads it: what fgets puts
// into a 13-byte buffer, kept only when it is exactly 12 characters. "" when the file
// cannot be read or the text is not 12 characters (a path "" is no file).
std::string ReadFactoryMac(const std::string& path);

// An interface's clone setting in kCloneConfPath.
struct CloneSetting {
  std::string value;    // the whole value, escapes decoded ("" when not stored)
  bool stored = false;  // the key is in the file
};

// Reads the clone setting of `ifname`. 0 or -errno (-EINVAL for a name whose key is not
// a valid key).
int ReadCloneSetting(const std::string& ifname, CloneSetting* out);

// Stores `value` as the clone setting of `ifname`, as the module does
// (ORVACFileSetKeyValue: the key stays, "" means cloning off). 0 or -errno.
int WriteCloneSetting(const std::string& ifname, const std::string& value);

// KOLVNetIFGetClone inside: 0 or -errno.
int GetClone(const std::string& ifname, KOLVNetIFClone* clone);

// True when `text` is a MAC address that an interface can take: 12 hex digits, or six
// colon-separated pairs of them; unicast and not all zero. The address goes to `mac`.
bool ParseMacText(std::string_view text, uint8_t mac[6]);

}  // namespace kolvsys

#endif  // KOLV_SYSLIB_CLONE_H_
