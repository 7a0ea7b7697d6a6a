// SPDX-License-Identifier: Apache-2.0
// A DHCP probe: one DISCOVER with a given client hardware address, the first OFFER.
#ifndef KOLV_SYSLIB_DHCP_PROBE_H_
#define KOLV_SYSLIB_DHCP_PROBE_H_

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

namespace kolvsys {

struct DhcpOffer {
  in_addr yiaddr{}, netmask{}, router{};  // 0.0.0.0 where the offer has none
};

// The Ethernet frame of a broadcast DISCOVER from `mac` (source address and chaddr)
// with transaction `xid`. Its length, or 0 when `cap` is too small.
size_t BuildDiscover(uint8_t* frame, size_t cap, const uint8_t mac[6], uint32_t xid);

// True when `frame` (an Ethernet frame as received) is a well-formed OFFER for `xid`
// and `mac`; fills *offer. Every length in the frame is checked.
bool ParseOffer(const uint8_t* frame, size_t len, uint32_t xid, const uint8_t mac[6],
                DhcpOffer* offer);

// Sends DISCOVERs on `ifname` (again every second) until an OFFER arrives or
// `timeout_ms` pass. 0, -ETIMEDOUT, or -errno. The interface is not changed.
int DhcpProbe(const std::string& ifname, const uint8_t mac[6], int timeout_ms, DhcpOffer* offer);

}  // namespace kolvsys

#endif  // KOLV_SYSLIB_DHCP_PROBE_H_
