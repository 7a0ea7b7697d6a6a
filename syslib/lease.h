// The DHCP client's lease: checked, applied to the interface, recorded.
#ifndef KOLV_SYSLIB_LEASE_H_
#define KOLV_SYSLIB_LEASE_H_

#include <netinet/in.h>

#include <functional>
#include <string>
#include <vector>

namespace kolvsys {

// A lease as udhcpc gives it to its event script.
struct Lease {
  in_addr addr{};
  int prefix = 32;               // `mask`, 32 when absent
  std::vector<in_addr> routers;  // in udhcpc's order
  // The values as given, for the record.
  std::string ip, mask, router, dns, lease, serverid;
};

// Reads udhcpc's variables ip, mask (a prefix length), router, dns (blank-separated
// dotted IPv4 addresses), lease (seconds) and serverid through `get` (null: not set).
// "" when they are good, else what is wrong, e.g. `router is not a list of dotted IPv4
// addresses: "10.0.0"`.
std::string ParseLease(const std::function<const char*(const char*)>& get, Lease* out);

// Handles udhcpc's `event` on `ifname` as its event script: "deconfig" removes the
// IPv4 addresses, brings the link up and removes the record; "bound" and "renew" keep
// the lease's address when the interface has it (else it replaces the others), make
// the routers the default routes (metrics 0, 1, ...) and write the record
// RUN_DIR/lease.IF (key="value" lines ip, mask, router, dns, lease, serverid,
// obtained in Unix seconds, hwaddr: the interface's MAC as 12 lower-case hex digits; a
// temporary file renamed). Other events do nothing.
// 0 or -errno; a failure is logged. A record is written only once the address is set.
int HandleLeaseEvent(const std::string& ifname, const std::string& event, const Lease& lease,
                     const std::string& run_dir);

}  // namespace kolvsys

#endif  // KOLV_SYSLIB_LEASE_H_
