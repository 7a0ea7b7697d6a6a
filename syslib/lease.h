// SPDX-License-Identifier: Apache-2.0
// The DHCP client's lease: checked, applied to the interface, recorded.
#ifndef KOLV_SYSLIB_LEASE_H_
#define KOLV_SYSLIB_LEASE_H_

#include <netinet/in.h>

#include <functional>
#include <string>
#include <utility>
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

// At most this many routers are taken; a lease with more is refused.
constexpr size_t kMaxLeaseRouters = 16;

// Reads udhcpc's variables ip, mask (a prefix length), router, dns (blank-separated
// dotted IPv4 addresses), lease (seconds) and serverid through `get` (null: not set).
// "" when the lease can be applied, else what is wrong, naming the variable: one that
// is not of its form (`router is not a list of dotted IPv4 addresses: "10.0.0"`), an ip
// that is not a usable unicast address of its subnet (0.0.0.0/8, 127.0.0.0/8,
// 224.0.0.0/4, 240.0.0.0/4, the subnet's network and broadcast address up to /30:
// `ip 10.1.1.0 is the network address of 10.1.1.0/24`), mask 0, a router that is no
// such address either or the lease's own address, more than kMaxLeaseRouters routers.
std::string ParseLease(const std::function<const char*(const char*)>& get, Lease* out);

// Reports a line of the event handler: to syslog at `priority`; an error or warning also
// to stderr (udhcpc's log) as "kolv-netctl: LINE". So that it is there once, the caller's
// syslog does not copy to stderr (openlog without LOG_PERROR).
void LeaseReport(int priority, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Reports a failure of an event handler (LeaseReport, LOG_ERR; `%m` the text of -rc) and
// returns `rc`, a negative errno.
int LeaseFail(int rc, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Before a lease is applied: makes `run_dir` when missing and checks that a record can
// be written there. 0, or -errno reported as "WHERE: cannot ...".
int CheckRecordFolder(const std::string& run_dir, const char* where);

// A lease record's keys and values, in the order they are written.
using RecordKeys = std::vector<std::pair<std::string, std::string>>;

// Replaces the lease record `path` with `key="value"` lines (values quoted as in the
// key-value file) through ReplaceFileAtomic, mode 0644; temporary files of a killed
// run are removed first (an event script runs once at a time). 0 or -errno, not
// reported; the old record stays on a failure.
int WriteLeaseRecord(const std::string& path, const RecordKeys& keys);

// Handles udhcpc's `event` on `ifname` as its event script: "deconfig" removes the
// IPv4 addresses, default routes and lease host routes, brings the link up and removes
// the record; "bound" and "renew" apply the lease (a parsed one) with SetLeaseIPv4, all
// or nothing, then write the record RUN_DIR/lease.IF with ReplaceFileAtomic: key="value"
// lines ip, mask, router, dns, lease, serverid (as given), obtained (Unix seconds) and
// hwaddr (the interface's hardware address when the lease was applied, 12 lower-case
// hex digits). A lease that is not applied leaves the interface and the record as they
// were; a record that cannot be written after the lease was applied leaves the old one
// (the interface keeps the lease). Other events do nothing. 0 or -errno; every failure
// and every change is reported (LeaseReport).
int HandleLeaseEvent(const std::string& ifname, const std::string& event, const Lease& lease,
                     const std::string& run_dir);

}  // namespace kolvsys

#endif  // KOLV_SYSLIB_LEASE_H_
