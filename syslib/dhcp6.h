// SPDX-License-Identifier: Apache-2.0
// The DHCPv6 client of a DHCP WAN interface (ISC dhclient -6), supervised as the DHCP
// client is: argv[0] "dhclient", the pid file RUN_DIR/dhclient6.IF.pid, in the foreground
// of a session of its own, its output in RUN_DIR/dhclient6.IF.log, its events through
// the event script to `kolv-netctl lease6`. Its DUID is the DUID-LL of the interface's
// MAC when it starts (RUN_DIR/dhclient6.IF.leases is written anew with it), so the
// identity follows a clone. The steps run with the run folder's lock held.
#ifndef KOLV_SYSLIB_DHCP6_H_
#define KOLV_SYSLIB_DHCP6_H_

#include <sys/types.h>

#include <string>

#include "netconf.h"

namespace kolvsys {

// The pid of the DHCPv6 client that the library runs on `ifname`, or 0.
pid_t RunningClient6(const std::string& run_dir, const std::string& ifname);

// Stops the DHCPv6 client of `ifname` (SIGTERM: dhclient sends no release), then removes
// its address and lease record, so that nothing of the old identity stays configured.
// 0 (also when none runs) or -errno, logged.
int StopClient6(const std::string& run_dir, const std::string& ifname);

// When IPv6 is on for `ifname` (NetConf::Ipv6Dhcp): makes its IPv6 identity the current
// MAC's (RenewIPv6Identity: EUI-64 link-local address, the link down and up when the MAC
// changed while it was up). Call it before the DHCP client starts, so that the link
// change does not meet that client. 0 or -errno, logged; IPv4 does not depend on it.
int PrepareIPv6(const NetConf& conf, const std::string& ifname);

// When IPv6 is on for `ifname`: starts its DHCPv6 client with the DUID-LL of the current
// MAC (asking for an address, IA_NA, and a delegated prefix, IA_PD) and returns once it
// runs. A client program that is not installed is logged ("IPv6 stays off") and is 0:
// IPv6 is an addition, never a reason for the interface to fail. -errno when it cannot
// be started, logged.
int StartClient6(const NetConf& conf, const std::string& ifname);

}  // namespace kolvsys

#endif  // KOLV_SYSLIB_DHCP6_H_
