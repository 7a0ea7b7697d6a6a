// The interfaces' DHCP clients and static settings (the three service calls, kolv-netctl).
#ifndef KOLV_SYSLIB_SERVICES_H_
#define KOLV_SYSLIB_SERVICES_H_

#include <sys/types.h>

#include <string>

#include "kolv_sys.h"

namespace kolvsys {

// Brings the link up and applies the interface's configuration: a static address, or
// (re)starts its DHCP client. 0 or -errno; failures are logged.
int NetUp(const std::string& ifname);

// Stops the interface's DHCP client, removes its IPv4 settings, takes the link down.
int NetDown(const std::string& ifname);

// The pid of the DHCP client that the library runs on `ifname`, or 0.
pid_t RunningClient(const std::string& run_dir, const std::string& ifname);

}  // namespace kolvsys

#endif  // KOLV_SYSLIB_SERVICES_H_
