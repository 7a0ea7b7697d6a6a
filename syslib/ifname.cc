// SPDX-License-Identifier: Apache-2.0
#include "ifname.h"

#include <net/if.h>

#include <cstring>

namespace kolvsys {

bool ValidIfname(const char* name) {
  if (!name) return false;
  size_t n = strnlen(name, IFNAMSIZ);
  if (n == 0 || n >= IFNAMSIZ) return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c <= ' ' || c == '/' || c == ':' || c == 0x7f) return false;
  }
  return true;
}

bool RecordIfname(const NetCardInfo* info, std::string* ifname) {
  if (!info || !memchr(info->szIfname, '\0', sizeof info->szIfname)) return false;
  if (!ValidIfname(info->szIfname)) return false;
  *ifname = info->szIfname;
  return true;
}

}  // namespace kolvsys
