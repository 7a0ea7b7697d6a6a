// SPDX-License-Identifier: Apache-2.0
// Helpers of the tests that read interface records: addresses as text.
#ifndef KOLV_SYSLIB_NETIF_TESTING_H_
#define KOLV_SYSLIB_NETIF_TESTING_H_

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace kolvsys_testing {

// "10.77.0.2" of 4 bytes in network order.
inline std::string Dotted(const uint8_t* a) {
  char buf[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, a, buf, sizeof buf);
}

// "02:11:22:33:44:55" of 6 bytes.
inline std::string Mac(const uint8_t* a) {
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4],
                a[5]);
  return buf;
}

}  // namespace kolvsys_testing

#endif  // KOLV_SYSLIB_NETIF_TESTING_H_
