// SPDX-License-Identifier: Apache-2.0
// Network interfaces: link state, IPv4 addresses and default routes over rtnetlink.
#ifndef KOLV_SYSLIB_NETIF_H_
#define KOLV_SYSLIB_NETIF_H_

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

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

// All functions below: -EINVAL for a name ValidIfname refuses, -ENODEV when there is
// no such interface, else 0 or the kernel's -errno.

int GetLinkState(const std::string& ifname, LinkState* state);

// GetLinkState and DefaultGateway in one, for the status calls: from the process's view
// of the kernel, which keeps what it read until an rtnetlink event of links, IPv4
// addresses or routes arrives (any event drops all of it), so the next call after a
// change reads the kernel again; the carrier is read anew each call. The view belongs
// to the network namespace of the first call (fork() starts the child's anew): a
// process that moves to another one must not use it across the move.
int GetLinkStatus(const std::string& ifname, LinkState* state, in_addr* gateway);

// Fills *info from the kernel (IPv4 settings zero where there are none) and the
// network configuration.
int GetInfo(const std::string& ifname, NetCardInfo* info);

// The gateway of the interface's first default route (main table), or 0.0.0.0.
in_addr DefaultGateway(const std::string& ifname);

// Sets or clears IFF_UP.
int SetLinkUp(const std::string& ifname, bool up);

// Sets the hardware address (RTM_NEWLINK with IFLA_ADDRESS). Many drivers refuse it while
// the link is up (-EBUSY).
int SetHwAddr(const std::string& ifname, const uint8_t mac[6]);

// A hardware address as text: "02:6b:6f:00:00:10", or "026b6f000010" without colons.
std::string MacColon(const uint8_t mac[6]);
std::string MacHex(const uint8_t mac[6]);

// One IPv4 address of an interface.
struct IPv4Address {
  in_addr addr{};
  int prefix = 0;
};

// The interface's IPv4 addresses in the kernel's order (the primary first).
int GetIPv4Addresses(const std::string& ifname, std::vector<IPv4Address>* out);

// Makes addr/prefix the interface's only IPv4 address (with its broadcast address),
// unless the interface has it already: then nothing changes.
int ReplaceIPv4(const std::string& ifname, in_addr addr, int prefix);

// Makes `gateways` the interface's default routes, with metrics 0, 1, ... in order
// (none: it has no default route). Each is added before the old ones go; routes of
// other interfaces stay. Every gateway is tried; the first failure is returned.
int SetDefaultRoutes(const std::string& ifname, const std::vector<in_addr>& gateways);

// Why SetLeaseIPv4 failed.
struct LeaseFailure {
  std::string step;  // what failed, e.g. "add the default route via 10.0.0.1"
  int undo = 0;      // 0, or the first error of putting back what was changed
};

// Applies a DHCP lease, all or nothing. addr/prefix stays when the interface has it,
// else it replaces the interface's IPv4 addresses. A router outside addr/prefix is
// reached as DHCP clients do: an on-link host route to it (/32, scope link, protocol
// dhcp) comes first. The routers become the default routes (metrics 0, 1, ... in
// order), each added ahead of the old ones; then the interface's other default routes
// and the host routes of earlier leases that are no longer needed go. Routes of other
// interfaces stay. When a step fails, what was changed is put back (the addresses and
// the interface's routes in the main table as they were) and *failed says what failed.
// -EINVAL for a prefix outside 1..32 or an address or router 0.0.0.0.
int SetLeaseIPv4(const std::string& ifname, in_addr addr, int prefix,
                 const std::vector<in_addr>& routers, LeaseFailure* failed);

// Sets the address and netmask (replacing the primary address) and, when `gw` is not
// 0.0.0.0, makes it the interface's default route (else it has none). -EINVAL for a
// netmask that is not a prefix or an address 0.0.0.0.
int SetIPv4(const std::string& ifname, in_addr addr, in_addr mask, in_addr gw);

// Removes the interface's default routes, the host routes of its leases and its IPv4
// addresses.
int ClearIPv4(const std::string& ifname);

}  // namespace kolvsys

#endif  // KOLV_SYSLIB_NETIF_H_
