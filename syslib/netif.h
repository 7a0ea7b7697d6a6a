// Network interfaces through the kernel's ioctl interface.
#ifndef KOLV_SYSLIB_NETIF_H_
#define KOLV_SYSLIB_NETIF_H_

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "kolv_sys.h"

namespace kolvsys {

// True for a name of 1 to IFNAMSIZ-1 bytes without '/', blanks or ':'.
bool ValidIfname(const char* name);
// The interface name of a record: NUL-terminated within its 16 bytes, and valid.
bool RecordIfname(const NetCardInfo* info, std::string* ifname);

// An interface's state in the kernel.
struct LinkState {
  bool admin_up = false;  // IFF_UP
  bool running = false;   // IFF_RUNNING: operationally up
  bool carrier = false;   // the driver's link status (IFF_RUNNING where it has none)
  uint8_t hwaddr[6] = {};
  in_addr addr{}, mask{};  // primary IPv4 address and netmask, 0.0.0.0 when none
};

// 0, -ENODEV when there is no such interface, or -errno.
int GetLinkState(const std::string& ifname, LinkState* state);

// Fills *info from the kernel (IPv4 settings zero where there are none) and the
// network configuration. 0, -ENODEV when there is no such interface, or -errno.
int GetInfo(const std::string& ifname, NetCardInfo* info);

// The interface's default gateway from /proc/net/route, or 0.0.0.0.
in_addr DefaultGateway(const std::string& ifname);

// Sets or clears IFF_UP. 0 or -errno.
int SetLinkUp(const std::string& ifname, bool up);

// Sets the address and netmask (replacing the primary address) and, when `gw` is not
// 0.0.0.0, makes it the interface's default route. 0 or -errno.
int SetIPv4(const std::string& ifname, in_addr addr, in_addr mask, in_addr gw);

// Removes the interface's IPv4 address and its default route. 0 or -errno.
int ClearIPv4(const std::string& ifname);

}  // namespace kolvsys

#endif  // KOLV_SYSLIB_NETIF_H_
