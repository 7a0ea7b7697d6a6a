// SPDX-License-Identifier: Apache-2.0
// The packet socket of the DHCP and DHCPv6 probes: one interface, one ethertype. It
// binds no UDP port, so a client running on the interface is not disturbed, and it
// changes nothing on the interface: what it asks the interface to accept goes with it.
#ifndef KOLV_SYSLIB_PROBE_SOCKET_H_
#define KOLV_SYSLIB_PROBE_SOCKET_H_

#include <linux/if_packet.h>
#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>

#include "util.h"

struct sock_fprog;

namespace kolvsys {

class ProbeSocket {
 public:
  struct Options {
    uint16_t ethertype = 0;              // ETH_P_IP, ETH_P_IPV6: the frames received
    bool ethernet_only = false;          // an interface that is not Ethernet: -EPROTONOSUPPORT
    const sock_fprog* filter = nullptr;  // attached before the bind: nothing else is queued
    const uint8_t* unicast = nullptr;    // a MAC the interface takes while the socket lives
    const uint8_t* multicast = nullptr;  // a multicast group it takes meanwhile, or null
  };

  // Opens the socket on `ifname`. Taking `unicast` and `multicast` is best effort. 0 or
  // -errno.
  int Open(const std::string& ifname, const Options& opts);

  // Sends `frame`, an Ethernet frame, to its destination MAC (its first 6 bytes). 0 or
  // -errno.
  int Send(const uint8_t* frame, size_t len);

  // Sends `frame` now and again every second, and hands each frame received (none that
  // this host sent) to `take` until it returns true or `timeout_ms` pass. 0, -ETIMEDOUT,
  // or -errno of a send or receive.
  int Exchange(const uint8_t* frame, size_t len, int timeout_ms,
               const std::function<bool(const uint8_t* frame, size_t len)>& take);

 private:
  UniqueFd fd_;
  sockaddr_ll sll_{};
};

}  // namespace kolvsys

#endif  // KOLV_SYSLIB_PROBE_SOCKET_H_
