// SPDX-License-Identifier: Apache-2.0
// The library's one rtnetlink call (netif.cc), for the files that add requests of their
// own (ipv6.cc), and the parse of an IPv6 default route that ipv6.cc and status_ipv6.cc
// share.
#ifndef KOLV_SYSLIB_RTNL_H_
#define KOLV_SYSLIB_RTNL_H_

#include <libmnl/libmnl.h>
#include <netinet/in.h>

namespace kolvsys {

// Sends `nlh` on a socket of its own and reads to the kernel's acknowledgement or the
// end of a dump, handing each answer to `cb` (may be null) with `data`. 0, or the
// kernel's error as -errno.
int RtnlRequest(nlmsghdr* nlh, mnl_cb_t cb, void* data);

// Calls `fn(const nlattr*)` with each attribute of `nlh` after its family header of
// `offset` bytes (mnl_attr_parse, which the bundled subset of libmnl has too).
template <typename Fn>
void ForEachAttr(const nlmsghdr* nlh, size_t offset, Fn fn) {
  mnl_attr_parse(
      nlh, static_cast<unsigned>(offset),
      [](const nlattr* a, void* data) {
        (*static_cast<Fn*>(data))(a);
        return MNL_CB_OK;
      },
      &fn);
}

// The first IPv6 default route's gateway through interface `index` (the main table),
// from the answers of an RTM_GETROUTE dump: OnIPv6DefaultRoute is its callback.
struct IPv6DefaultRouteDump {
  unsigned index;
  bool found = false;
  in6_addr gateway{};
};
int OnIPv6DefaultRoute(const nlmsghdr* nlh, void* data);

}  // namespace kolvsys

#endif  // KOLV_SYSLIB_RTNL_H_
