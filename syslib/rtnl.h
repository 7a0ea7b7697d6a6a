// SPDX-License-Identifier: Apache-2.0
// The library's one rtnetlink call (netif.cc), for the files that add requests of their
// own (ipv6.cc).
#ifndef KOLV_SYSLIB_RTNL_H_
#define KOLV_SYSLIB_RTNL_H_

#include <libmnl/libmnl.h>

namespace kolvsys {

// Sends `nlh` on a socket of its own and reads to the kernel's acknowledgement or the
// end of a dump, handing each answer to `cb` (may be null) with `data`. 0, or the
// kernel's error as -errno.
int RtnlRequest(nlmsghdr* nlh, mnl_cb_t cb, void* data);

}  // namespace kolvsys

#endif  // KOLV_SYSLIB_RTNL_H_
