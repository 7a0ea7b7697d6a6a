// SPDX-License-Identifier: Apache-2.0
// What differs between the system libraries that the backend test runs against: how
// the test interface is made and how its hardware address is seen.
#ifndef KOLV_MACCLONE_MACCLONE_BACKEND_H_
#define KOLV_MACCLONE_MACCLONE_BACKEND_H_

#include <string>

namespace macclone_backend {

// "fake" or "real".
const char* Name();

// Makes interface `ifname`, up or down, its address configured manually (static) or by
// DHCP. Returns "" or why it could not.
std::string MakeInterface(const std::string& ifname, bool up, bool manual);

// Removes what MakeInterface made.
void RemoveInterface(const std::string& ifname);

// The interface's hardware address as "aa:bb:cc:dd:ee:ff".
std::string InterfaceMac(const std::string& ifname);

// Arranges that /sbin/ifconfig refuses `mac` (the kernel refuses a multicast address
// by itself).
void RefuseAddress(const std::string& mac);

}  // namespace macclone_backend

#endif  // KOLV_MACCLONE_MACCLONE_BACKEND_H_
