// SPDX-License-Identifier: Apache-2.0
// The status calls: configured interfaces, their live state and leases, the system log.
#ifndef KOLV_SYSLIB_STATUS_H_
#define KOLV_SYSLIB_STATUS_H_

#include <string>
#include <vector>

#include "kolv_sys_status.h"

namespace kolvsys {

// RUN_DIR/lease.IF, where the DHCP client's event script records a lease.
std::string LeaseFile(const std::string& run_dir, const std::string& ifname);

// Fills the lease fields of *status from a lease record (`ip`, `serverid`, `lease`,
// `obtained`); a missing file or one without a readable `ip` is no lease. 0 or -errno.
int ReadLease(const std::string& path, KOLVNetIFStatus* status);

// KOLVNetIFGetStatus and KOLVNetIFList inside: 0 or -errno.
int GetStatus(const std::string& ifname, KOLVNetIFStatus* status);
int ListInterfaces(std::vector<KOLVNetIFEntry>* out);

// KOLVNetIFGetIPv6 inside: the addresses from one strictly filtered RTM_GETADDR dump
// over a socket that the process keeps, at each call; the link's index and MAC (for
// the DUID) and the default router as last read until an rtnetlink event of links or
// IPv6 routes clears them; one configuration load. The sockets, as GetLinkStatus's
// view, belong to the network namespace of the first call (fork() starts the child's
// anew). 0 or -errno.
int GetIPv6Status(const std::string& ifname, KOLVNetIF6Status* status);

// KOLVLogRead on the log file `path` and its rotated predecessors `path`.0 .. `path`.9
// (the higher the number, the older). Returns the number of lines or -errno.
int ReadLog(const std::string& path, const KOLVLogPos* from, size_t max_lines, char* buf,
            size_t size, KOLVLogPos* end, uint32_t* flags);

}  // namespace kolvsys

#endif  // KOLV_SYSLIB_STATUS_H_
