// SPDX-License-Identifier: Apache-2.0
// kolv-netctl boot: the appliance's interfaces at power-on, each with its stored MAC
// before it is brought up.
#ifndef KOLV_SYSLIB_BOOT_H_
#define KOLV_SYSLIB_BOOT_H_

namespace kolvsys {

// For each interface of the network configuration, static ones first: with the link
// down, the stored clone MAC (cloning on and the value a MAC) or the factory MAC; a
// pending switch watch resumed or, with no time left, reverted; arp_notify on; then the
// link up with its configuration (static address or DHCP client). Every interface is
// tried; each decision is logged. 0, or -EIO when an interface failed (-errno when the
// configuration cannot be read).
int Boot();

}  // namespace kolvsys

#endif  // KOLV_SYSLIB_BOOT_H_
