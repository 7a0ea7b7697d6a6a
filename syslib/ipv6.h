// SPDX-License-Identifier: Apache-2.0
// IPv6 of an interface: the identity made from its MAC (DUID-LL, the EUI-64 link-local
// address), addresses and the default router over rtnetlink, and the DHCPv6 lease that
// the client's event script hands over (RUN_DIR/lease6.IF).
#ifndef KOLV_SYSLIB_IPV6_H_
#define KOLV_SYSLIB_IPV6_H_

#include <netinet/in.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace kolvsys {

// DUID-LL (DUID type 3, hardware type 1, Ethernet) of `mac`: 10 bytes.
std::vector<uint8_t> DuidLL(const uint8_t mac[6]);
// A DUID as lower-case hex pairs separated by colons ("00:03:00:01:02:6b:6f:00:00:10").
std::string DuidText(const std::vector<uint8_t>& duid);
// fe80::/64 with the modified EUI-64 interface identifier of `mac`.
in6_addr Eui64LinkLocal(const uint8_t mac[6]);
std::string Ipv6Text(const in6_addr& a);

struct IPv6Address {
  in6_addr address{};
  int prefix = 0;
  uint32_t valid_s = 0xffffffff;      // 0xffffffff: forever
  uint32_t preferred_s = 0xffffffff;  // 0xffffffff: forever
  bool link_local = false;
  bool tentative = false;  // IFA_F_TENTATIVE: duplicate address detection not done
};

// The IPv6 addresses of `ifname` as the kernel has them, link-local ones included.
// 0 or -errno (-ENODEV: no such interface).
int GetIPv6Addresses(const std::string& ifname, std::vector<IPv6Address>* out);

// The first IPv6 default route's gateway on `ifname` (the main table): 0 and the
// router, -ENOENT when there is none, else -errno.
int GetIPv6DefaultRouter(const std::string& ifname, in6_addr* router);

// Adds address/prefix to `ifname` with the lifetimes given, or updates the lifetimes
// of the one that is there (NLM_F_REPLACE). 0 or -errno.
int SetIPv6Address(const std::string& ifname, const in6_addr& address, int prefix, uint32_t valid_s,
                   uint32_t preferred_s);
// Removes address/prefix from `ifname`; one that is not there is 0. 0 or -errno.
int DeleteIPv6Address(const std::string& ifname, const in6_addr& address, int prefix);

// Makes the IPv6 identity of `ifname` its current MAC's: addr_gen_mode EUI-64 and
// accept_ra 2 (router advertisements also while forwarding); when a link-local address
// of the interface is not the EUI-64 one of its MAC (the MAC changed while the link was
// up), the link goes down and up, so that the kernel drops every address made from the
// old MAC and makes the link-local address and SLAAC addresses anew (and solicits a
// router). The decision is logged. `flapped` says whether the link went down. 0 or
// -errno (the link is up again in every case where it was up).
int RenewIPv6Identity(const std::string& ifname, bool* flapped);

// The DHCPv6 lease as the event script hands it over (dhclient's environment).
struct Lease6 {
  std::string address;           // new_ip6_address, "" for an event of the prefix only
  int prefix = 128;              // new_ip6_prefixlen
  uint32_t valid_s = 0;          // new_max_life
  uint32_t preferred_s = 0;      // new_preferred_life
  uint32_t t1 = 0, t2 = 0;       // new_renew, new_rebind
  long long starts = 0;          // new_starts (Unix seconds; 0: now)
  std::string delegated_prefix;  // new_ip6_prefix ("2001:db8:1::/56"), "" without one
  std::string duid;              // new_dhcp6_client_id, as hex pairs
  std::string server_id;         // new_dhcp6_server_id, as hex pairs
  std::string old_address;       // old_ip6_address
  int old_prefix = 128;          // old_ip6_prefixlen
  int dad_wait_s = 10;           // dad_wait_time: PREINIT6 waits for the link-local address
};

// Reads the lease of `reason` through `get` (getenv). "" when it is good, else why not,
// naming the variable ("new_ip6_address fe80::1 is not a global unicast address").
std::string ParseLease6(const std::function<const char*(const char*)>& get,
                        const std::string& reason, Lease6* lease);

// Applies dhclient's event `reason` for `ifname`: BOUND6, RENEW6, REBIND6, REBOOT6 set
// the address (an old one that differs goes) and record the lease; DEPREF6 sets the
// preferred lifetime 0; EXPIRE6, RELEASE6, STOP6 remove the address and the record;
// PREINIT6 waits (up to dad_wait_s) until the interface has a link-local address that
// is no longer tentative, which dhclient binds to next; others change nothing. The record
// RUN_DIR/lease6.IF is written whole (ReplaceFileAtomic): address, prefix_len, valid, preferred,
// t1, t2, obtained, delegated_prefix, duid, server_id, hwaddr. 0, or -errno with one line logged
// (the address kept as it was when its step failed).
int HandleLease6Event(const std::string& ifname, const std::string& reason, const Lease6& lease,
                      const std::string& run_dir);

// Removes the recorded DHCPv6 address of `ifname` and its record (the client stopped
// without a release). 0 or -errno.
int ClearLease6(const std::string& ifname, const std::string& run_dir);

}  // namespace kolvsys

#endif  // KOLV_SYSLIB_IPV6_H_
