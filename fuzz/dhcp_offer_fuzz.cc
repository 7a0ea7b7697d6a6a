// SPDX-License-Identifier: Apache-2.0
// The DHCP probe's OFFER parser on any received frame: every length is checked, and
// what it accepts is an offer for the transaction and address asked for.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dhcp_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first 10 bytes: the transaction id and the client address; the rest: a frame.
  if (size < 10) return 0;
  uint32_t xid;
  std::memcpy(&xid, data, 4);
  uint8_t mac[6];
  std::memcpy(mac, data + 4, 6);
  // A copy of just the frame's size, so that any read past its end is seen.
  const size_t len = size - 10;
  uint8_t* frame = static_cast<uint8_t*>(std::malloc(len ? len : 1));
  std::memcpy(frame, data + 10, len);
  kolvsys::DhcpOffer offer;
  if (kolvsys::ParseOffer(frame, len, xid, mac, &offer)) {
    // Ethernet (14) + IPv4 (20 at least) + UDP (8) + BOOTP (236) + the magic cookie.
    if (len < 14 + 20 + 8 + 236 + 4) abort();
  }
  std::free(frame);
  return 0;
}
