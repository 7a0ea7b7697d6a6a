// SPDX-License-Identifier: Apache-2.0
// A DHCPv6 probe: one SOLICIT as a given MAC (its DUID-LL and EUI-64 link-local
// address), the first ADVERTISE, on a packet socket; the interface is not changed.
#ifndef KOLV_SYSLIB_DHCP6_PROBE_H_
#define KOLV_SYSLIB_DHCP6_PROBE_H_

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

namespace kolvsys {

struct Dhcp6Advertise {
  in6_addr address{};   // the IA_NA address offered; zero when none
  uint16_t status = 0;  // the status code of the message or its IA_NA (0: success)
};

// The Ethernet frame of a SOLICIT from `mac` (source MAC, fe80::EUI-64, DUID-LL and
// IAID from it) to ff02::1:2 with transaction `xid` (24 bits). Its length, or 0 when
// `cap` is too small.
size_t BuildSolicit(uint8_t* frame, size_t cap, const uint8_t mac[6], uint32_t xid);

// True when `frame` is a well-formed ADVERTISE for `xid` whose client id is the DUID-LL
// of `mac`; fills *adv. Every length in the frame is checked.
bool ParseAdvertise(const uint8_t* frame, size_t len, uint32_t xid, const uint8_t mac[6],
                    Dhcp6Advertise* adv);

// When `frame` is a neighbour solicitation for the EUI-64 link-local address of `mac`,
// writes the neighbour advertisement that answers it (from `mac`) into `out` and returns
// its length; else 0. The server asks so before it can send its ADVERTISE.
size_t AnswerSolicitation(const uint8_t* frame, size_t len, const uint8_t mac[6], uint8_t* out,
                          size_t cap);

// Sends SOLICITs on `ifname` (again every second) until an ADVERTISE arrives or
// `timeout_ms` pass, answering the server's neighbour solicitations of the probe's
// address. 0, -ETIMEDOUT, or -errno.
int Dhcp6Probe(const std::string& ifname, const uint8_t mac[6], int timeout_ms,
               Dhcp6Advertise* adv);

// Logs what a DHCPv6 probe of `mac` on `ifname` found (its rc and *adv as Dhcp6Probe
// gave them), once the IPv4 probe has offered: the switch goes ahead on IPv4, and the
// line says whether IPv6 will be lost ("no DHCPv6 advertise for DUID ... on eth0 within
// 3000 ms; IPv6 will be lost after the switch") or was not there to lose (no DHCPv6
// lease recorded in `run_dir` now).
void ReportProbe6(const std::string& ifname, const uint8_t mac[6], int rc,
                  const Dhcp6Advertise& adv, int timeout_ms, const std::string& run_dir);

}  // namespace kolvsys

#endif  // KOLV_SYSLIB_DHCP6_PROBE_H_
