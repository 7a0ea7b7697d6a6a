// SPDX-License-Identifier: Apache-2.0
// The DHCP client of an interface (busybox udhcpc): argv[0] "udhcpc", the pid file
// RUN_DIR/udhcpc.IF.pid, in the foreground of a session of its own, its output in
// RUN_DIR/udhcpc.IF.log, its lease through the event script to `kolv-netctl lease`; the
// DHCPv6 client (dhcp6.h) starts and stops with it. RUN_DIR/dhcp.IF marks an interface
// whose client should run, so that a restart of the network services brings back
// clients that were stopped. The steps run with the run folder's lock held (RunLock,
// supervise.h).
#ifndef KOLV_SYSLIB_DHCP_CLIENT_H_
#define KOLV_SYSLIB_DHCP_CLIENT_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "netconf.h"

namespace kolvsys {

// The pid of the DHCP client that the library runs on `ifname`, or 0.
pid_t RunningClient(const std::string& run_dir, const std::string& ifname);

// Stops the DHCP client of `ifname` (its lease released) and removes its pid file; then
// the DHCPv6 client (its failure is logged, not returned). 0 (also when none runs) or
// -errno, logged. The interface stays marked.
int StopClient(const std::string& run_dir, const std::string& ifname);

// Starts the DHCP client of `ifname` in the foreground of a session of its own, marks the
// interface as DHCP, and returns once the client runs: the lease comes later, and the
// client keeps asking until it has one. IPv6 takes the interface's MAC first and its
// client starts after (dhcp6.h); neither fails the call. 0 or -errno, logged.
int StartClient(const NetConf& conf, const std::string& ifname);

// Removes the mark of `ifname`: its client is not brought back by a restart.
void UnmarkClient(const std::string& run_dir, const std::string& ifname);

// The interfaces marked in `run_dir` (valid names only), in name order.
std::vector<std::string> MarkedClients(const std::string& run_dir);

}  // namespace kolvsys

#endif  // KOLV_SYSLIB_DHCP_CLIENT_H_
