// SPDX-License-Identifier: Apache-2.0
// The interfaces' DHCP clients and static settings (the three service calls, kolv-netctl).
#ifndef KOLV_SYSLIB_SERVICES_H_
#define KOLV_SYSLIB_SERVICES_H_

#include <sys/types.h>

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

// The pid of the DHCP client that the library runs on `ifname`, or 0.
pid_t RunningClient(const std::string& run_dir, const std::string& ifname);

// The steps below run with the run folder's lock held (RunLock, supervise.h); 0 or
// -errno, failures logged.

// NetUp inside: the link up, then the configuration applied.
int UpLocked(const NetConf& conf, const std::string& ifname);

// Stops the DHCP client of `ifname` (its lease released) and removes its pid file.
int StopClient(const std::string& run_dir, const std::string& ifname);

// Starts the DHCP client of `ifname` in the foreground of a session of its own, marks the
// interface as DHCP, and returns once the client runs: the lease comes later, and the
// client keeps asking until it has one.
int StartClient(const NetConf& conf, const std::string& ifname);

}  // namespace kolvsys

#endif  // KOLV_SYSLIB_SERVICES_H_
