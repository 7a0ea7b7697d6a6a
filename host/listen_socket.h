// SPDX-License-Identifier: Apache-2.0
// The listening socket of an HTTP daemon, bound before the library starts so that the
// port is known before the first request comes in.
#ifndef KOLV_HOST_LISTEN_SOCKET_H_
#define KOLV_HOST_LISTEN_SOCKET_H_

#include <string>

#include "unique_fd.h"

namespace kolvhost {

using kolv::UniqueFd;

struct ListenSocket {
  UniqueFd fd;             // non-blocking, close-on-exec, listening
  bool ipv6 = false;       // an IPv6 socket (the library needs MHD_USE_IPv6)
  std::string addr;        // the address asked for, without brackets
  std::string bound_addr;  // the bound address as text
  unsigned bound_port = 0;
};

// Binds `listen_addr` (an IPv4 or IPv6 literal, an IPv6 one in brackets or not) at
// `port` (0: any free port) with SO_REUSEADDR and listens with `backlog`. With
// `dual_stack`, an IPv6 socket takes IPv4 too, as mapped addresses, whatever
// net.ipv6.bindv6only says. Returns 0, or -1 with `error` set ("not an IP address: ",
// "cannot listen on ADDR port N: ...").
int OpenListenSocket(const std::string& listen_addr, unsigned port, int backlog, bool dual_stack,
                     ListenSocket* out, std::string* error);

}  // namespace kolvhost

#endif  // KOLV_HOST_LISTEN_SOCKET_H_
