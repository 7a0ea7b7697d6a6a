// SPDX-License-Identifier: Apache-2.0
// Interface names as the library takes them.
#ifndef KOLV_SYSLIB_IFNAME_H_
#define KOLV_SYSLIB_IFNAME_H_

#include <string>

#include "kolv_sys.h"

namespace kolvsys {

// True for a name of 1 to IFNAMSIZ-1 bytes without '/', blanks or ':'.
bool ValidIfname(const char* name);
// The interface name of a record: NUL-terminated within its 16 bytes, and valid.
bool RecordIfname(const NetCardInfo* info, std::string* ifname);

}  // namespace kolvsys

#endif  // KOLV_SYSLIB_IFNAME_H_
