// SPDX-License-Identifier: Apache-2.0
// The interfaces' configuration applied: static settings or the DHCP client (the three
// service calls, kolv-netctl up and down).
#ifndef KOLV_SYSLIB_SERVICES_H_
#define KOLV_SYSLIB_SERVICES_H_

#include <string>

#include "kolv_sys.h"
#include "netconf.h"

namespace kolvsys {

// Brings the link up and applies the interface's configuration: a static address, or
// (re)starts its DHCP client. 0 or -errno; failures are logged.
int NetUp(const std::string& ifname);

// Stops the interface's switch watcher and DHCP client, removes its IPv4 settings, takes
// the link down.
int NetDown(const std::string& ifname);

// NetUp inside, with the run folder's lock held (RunLock, supervise.h): the link up,
// then the configuration applied. 0 or -errno, failures logged.
int UpLocked(const NetConf& conf, const std::string& ifname);

}  // namespace kolvsys

#endif  // KOLV_SYSLIB_SERVICES_H_
