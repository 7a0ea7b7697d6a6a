// SPDX-License-Identifier: Apache-2.0
// KOLVNetIFGetIPv6 and KOLVNetNeighbours: an interface's IPv6 and the LAN's neighbours.
#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ipv6.h"
#include "kolv_sys_status.h"
#include "kvcache.h"
#include "kvfile.h"
#include "netconf.h"
#include "netif.h"
#include "rtnl.h"
#include "status.h"
#include "util.h"

namespace kolvsys {
namespace {

int32_t NeighState(uint16_t nud) {
  if (nud & NUD_REACHABLE) return KOLV_NEIGH_REACHABLE;
  if (nud & NUD_STALE) return KOLV_NEIGH_STALE;
  if (nud & NUD_DELAY) return KOLV_NEIGH_DELAY;
  if (nud & NUD_PROBE) return KOLV_NEIGH_PROBE;
  if (nud & NUD_FAILED) return KOLV_NEIGH_FAILED;
  if (nud & NUD_PERMANENT) return KOLV_NEIGH_PERMANENT;
  if (nud & NUD_NOARP) return KOLV_NEIGH_NOARP;
  return KOLV_NEIGH_INCOMPLETE;
}

struct NeighDump {
  std::map<unsigned, std::string> names;  // the interfaces asked for, by index
  std::vector<KOLVNeighbour> out;
};

int OnNeigh(const nlmsghdr* nlh, void* data) {
  auto* d = static_cast<NeighDump*>(data);
  const auto* nd = static_cast<const ndmsg*>(mnl_nlmsg_get_payload(nlh));
  if (nlh->nlmsg_type != RTM_NEWNEIGH || (nd->ndm_family != AF_INET && nd->ndm_family != AF_INET6))
    return MNL_CB_OK;
  const auto name = d->names.find(static_cast<unsigned>(nd->ndm_ifindex));
  if (name == d->names.end()) return MNL_CB_OK;
  KOLVNeighbour n;
  std::memset(&n, 0, sizeof n);
  std::snprintf(n.szIfname, sizeof n.szIfname, "%s", name->second.c_str());
  n.iFamily = nd->ndm_family == AF_INET ? 4 : 6;
  n.iState = NeighState(nd->ndm_state);
  const size_t alen = nd->ndm_family == AF_INET ? 4 : 16;
  bool have = false;
  ForEachAttr(nlh, sizeof(ndmsg), [&](const nlattr* a) {
    const uint16_t len = mnl_attr_get_payload_len(a);
    if (mnl_attr_get_type(a) == NDA_DST && len >= alen) {
      std::memcpy(n.abAddr, mnl_attr_get_payload(a), alen);
      have = true;
    } else if (mnl_attr_get_type(a) == NDA_LLADDR && len == 6) {
      std::memcpy(n.abHwAddr, mnl_attr_get_payload(a), 6);
      n.blHwAddr = 1;
    }
  });
  if (have) d->out.push_back(n);
  return MNL_CB_OK;
}

bool ParseU32(const std::string& text, uint32_t* out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || *end || errno || v > 0xffffffffULL) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// The IPv6 status's rtnetlink sockets, kept for the process. `nl` carries the requests:
// a call costs their send and receive, no socket made; an answer is read to its end
// under the lock, so the socket holds nothing between calls, and one that failed half
// way is closed (the next call opens another). `events` clears `links` (each
// interface's index and MAC as last read) and `routers` (its default router as last
// dumped): the kernel announces a change of a link, and of an IPv6 route, before the
// call that made it returns (the routes that go with a link taken down too, or else the
// link's change), so the next lookup after a change reads anew. Addresses are never
// kept: the kernel announces a new one only later, from a work queue. A child of
// fork() opens its own sockets.
struct KeptRtnl {
  std::mutex mu;
  mnl_socket* nl = nullptr;
  unsigned portid = 0;
  unsigned seq = 0;
  std::unique_ptr<char[]> buf;
  UniqueFd events;
  struct Link {
    unsigned index = 0;
    uint8_t hwaddr[6] = {};
  };
  std::map<std::string, Link> links;     // by name
  std::map<unsigned, in6_addr> routers;  // by interface index; :: for none
  void Reset() {
    if (nl) mnl_socket_close(nl);
    nl = nullptr;
    events.reset();
    Drop();
  }
  void Drop() {
    links.clear();
    routers.clear();
  }
};

constexpr size_t kDumpSize = 32768;  // the most the kernel puts in one read of a dump

KeptRtnl& TheKeptRtnl() {
  static KeptRtnl* k = [] {
    auto* v = new KeptRtnl;  // never destroyed: calls may come during exit
    pthread_atfork([] { TheKeptRtnl().mu.lock(); }, [] { TheKeptRtnl().mu.unlock(); },
                   [] {
                     KeptRtnl& c = TheKeptRtnl();
                     c.Reset();  // the parent's sockets: the child opens its own
                     c.mu.unlock();
                   });
    return v;
  }();
  return *k;
}

// Sends `nlh` over the kept socket, a dump (strict checking: the kernel filters by its
// fields) or a request acknowledged, and reads to the end, each answer to `cb`; `k.mu`
// held. 0, or the kernel's error as -errno.
int KeptCall(KeptRtnl& k, nlmsghdr* nlh, bool dump, mnl_cb_t cb, void* data) {
  if (!k.nl) {
    mnl_socket* nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (!nl) return -errno;
    if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) {
      const int rc = -errno;
      mnl_socket_close(nl);
      return rc;
    }
    // The kernel filters a dump by the request's fields from 4.20 on; the callbacks
    // filter again for older kernels, which refuse the option.
    int on = 1;
    mnl_socket_setsockopt(nl, NETLINK_GET_STRICT_CHK, &on, sizeof on);
    if (!k.buf) k.buf = std::make_unique<char[]>(kDumpSize);
    k.nl = nl;
    k.portid = mnl_socket_get_portid(nl);
  }
  nlh->nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : NLM_F_ACK);
  nlh->nlmsg_seq = ++k.seq;
  int rc = 0;
  if (mnl_socket_sendto(k.nl, nlh, nlh->nlmsg_len) < 0) {
    rc = -errno;
  } else {
    for (;;) {
      const ssize_t n = mnl_socket_recvfrom(k.nl, k.buf.get(), kDumpSize);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        rc = -errno;
        break;
      }
      errno = 0;
      const int cb_rc =
          mnl_cb_run(k.buf.get(), static_cast<size_t>(n), nlh->nlmsg_seq, k.portid, cb, data);
      if (cb_rc == MNL_CB_ERROR) {
        rc = errno ? -errno : -EIO;
        break;
      }
      if (cb_rc == MNL_CB_STOP) break;
    }
  }
  if (rc != 0) {  // what is left of the dump goes with the socket
    mnl_socket_close(k.nl);
    k.nl = nullptr;
  }
  return rc;
}

// Opens the event socket when needed (before anything is kept) and drops what is kept
// when events are queued; `k.mu` held.
void RefreshKept(KeptRtnl& k) {
  if (!k.events.valid()) {
    k.Drop();
    UniqueFd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV6_ROUTE;
    if (fd.valid() && bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
      k.events = std::move(fd);  // else nothing is kept: every lookup dumps
    return;
  }
  char buf[64];  // what an event says does not matter: MSG_TRUNC drops the rest
  for (;;) {
    const ssize_t n = recv(k.events.get(), buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC);
    if (n >= 0 || errno == ENOBUFS) {
      k.Drop();
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      k.events.reset();  // unusable: opened again next time
      k.Drop();
    }
    return;
  }
}

bool IsLinkLocal6(const in6_addr& a) {
  return a.s6_addr[0] == 0xfe && (a.s6_addr[1] & 0xc0) == 0x80;
}

// The addresses of one interface as KOLVNetIF6Status has them: the first link-local
// one apart, at most KOLV_NETIF6_MAX_ADDRS others in the kernel's order.
struct Addr6Dump {
  unsigned index;
  KOLVNetIF6Status* status;
  bool have_link_local = false;
};

int OnAddr6(const nlmsghdr* nlh, void* data) {
  auto* d = static_cast<Addr6Dump*>(data);
  const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
  if (nlh->nlmsg_type != RTM_NEWADDR || ifa->ifa_family != AF_INET6 || ifa->ifa_index != d->index)
    return MNL_CB_OK;
  in6_addr addr{};
  uint32_t valid = 0xffffffff, preferred = 0xffffffff, aflags = ifa->ifa_flags;
  bool have = false;
  ForEachAttr(nlh, sizeof(ifaddrmsg), [&](const nlattr* attr) {
    const int type = mnl_attr_get_type(attr);
    const uint16_t len = mnl_attr_get_payload_len(attr);
    if ((type == IFA_ADDRESS || (type == IFA_LOCAL && !have)) && len >= sizeof addr) {
      std::memcpy(&addr, mnl_attr_get_payload(attr), sizeof addr);
      have = true;
    } else if (type == IFA_CACHEINFO && len >= sizeof(ifa_cacheinfo)) {
      const auto* ci = static_cast<const ifa_cacheinfo*>(mnl_attr_get_payload(attr));
      valid = ci->ifa_valid;
      preferred = ci->ifa_prefered;
    } else if (type == IFA_FLAGS && len >= 4) {
      aflags = mnl_attr_get_u32(attr);
    }
  });
  if (!have) return MNL_CB_OK;
  KOLVNetIF6Status* st = d->status;
  if (IsLinkLocal6(addr)) {
    if (!d->have_link_local) std::memcpy(st->abLinkLocal, &addr, 16);
    d->have_link_local = true;
    return MNL_CB_OK;
  }
  if (st->dwAddrCount >= KOLV_NETIF6_MAX_ADDRS) return MNL_CB_OK;
  if (aflags & IFA_F_PERMANENT) valid = preferred = 0xffffffff;
  KOLVNetIF6Addr& o = st->aAddrs[st->dwAddrCount++];
  std::memcpy(o.abAddr, &addr, 16);
  o.bPrefix = ifa->ifa_prefixlen;
  o.dwValidS = valid;
  o.dwPreferredS = preferred;
  return MNL_CB_OK;
}

// A request of `type` with its family header T, zeroed, in `buf`.
template <typename T>
T* PutDump(char* buf, size_t size, uint16_t type, nlmsghdr** nlh) {
  std::memset(buf, 0, size);
  *nlh = mnl_nlmsg_put_header(buf);
  (*nlh)->nlmsg_type = type;
  return static_cast<T*>(mnl_nlmsg_put_extra_header(*nlh, sizeof(T)));
}

int OnLink(const nlmsghdr* nlh, void* data) {
  auto* link = static_cast<KeptRtnl::Link*>(data);
  if (nlh->nlmsg_type != RTM_NEWLINK) return MNL_CB_OK;
  link->index =
      static_cast<unsigned>(static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh))->ifi_index);
  ForEachAttr(nlh, sizeof(ifinfomsg), [&](const nlattr* attr) {
    if (mnl_attr_get_type(attr) == IFLA_ADDRESS && mnl_attr_get_payload_len(attr) >= 6)
      std::memcpy(link->hwaddr, mnl_attr_get_payload(attr), 6);
  });
  return MNL_CB_OK;
}

// The kernel's IPv6 state of `ifname` into *status: its addresses (one dump, at each
// call) and default router, and its MAC into `hwaddr`. 0 or -errno (-ENODEV: no such
// interface).
int ReadIPv6(const std::string& ifname, KOLVNetIF6Status* status, uint8_t hwaddr[6]) {
  KeptRtnl& k = TheKeptRtnl();
  std::lock_guard<std::mutex> lock(k.mu);
  RefreshKept(k);
  char buf[256];
  nlmsghdr* nlh;
  KeptRtnl::Link link;
  if (const auto it = k.links.find(ifname); it != k.links.end()) {
    link = it->second;
  } else {
    auto* ifi = PutDump<ifinfomsg>(buf, sizeof buf, RTM_GETLINK, &nlh);
    ifi->ifi_family = AF_UNSPEC;
    mnl_attr_put_strz(nlh, IFLA_IFNAME, ifname.c_str());
    if (int rc = KeptCall(k, nlh, false, OnLink, &link); rc != 0) return rc;
    if (!link.index) return -ENODEV;
    if (k.events.valid()) k.links.emplace(ifname, link);
  }
  std::memcpy(hwaddr, link.hwaddr, 6);
  auto* ifa = PutDump<ifaddrmsg>(buf, sizeof buf, RTM_GETADDR, &nlh);
  ifa->ifa_family = AF_INET6;
  ifa->ifa_index = link.index;
  Addr6Dump addrs{link.index, status};
  int rc = KeptCall(k, nlh, true, OnAddr6, &addrs);
  if (rc != 0) return rc;
  if (const auto it = k.routers.find(link.index); it != k.routers.end()) {
    std::memcpy(status->abRouter, &it->second, 16);
    return 0;
  }
  auto* rtm = PutDump<rtmsg>(buf, sizeof buf, RTM_GETROUTE, &nlh);
  rtm->rtm_family = AF_INET6;
  rtm->rtm_table = RT_TABLE_MAIN;
  mnl_attr_put_u32(nlh, RTA_OIF, link.index);
  IPv6DefaultRouteDump router{link.index};
  if ((rc = KeptCall(k, nlh, true, OnIPv6DefaultRoute, &router)) != 0) return rc;
  std::memcpy(status->abRouter, &router.gateway, 16);
  if (k.events.valid()) k.routers.emplace(link.index, router.gateway);
  return 0;
}

}  // namespace

int GetIPv6Status(const std::string& ifname, KOLVNetIF6Status* status) {
  std::memset(status, 0, sizeof *status);
  uint8_t hwaddr[6];
  int rc = ReadIPv6(ifname, status, hwaddr);
  if (rc != 0) return rc;

  NetConf conf;
  if ((rc = conf.Load()) != 0) return rc;
  if (!conf.Ipv6Dhcp(ifname)) return 0;
  status->blDhcp6 = 1;
  const std::vector<uint8_t> duid = DuidLL(hwaddr);
  std::memcpy(status->abDuid, duid.data(), duid.size());
  status->dwDuidLen = static_cast<uint32_t>(duid.size());
  // The record through the read cache (its keys as the cache holds them, no copy); one
  // that cannot be read is no lease.
  const std::string path = conf.RunDir() + "/lease6." + ifname;
  std::shared_ptr<const KvKeys> rec = KvCacheLookup(path);
  if (!rec) {
    auto read = std::make_shared<KvKeys>();
    if (KvGetAll(path, read.get()) != 0) return 0;
    rec = std::move(read);
  }
  const auto key = [&rec](const char* name) -> const std::string& {
    const auto it = rec->find(name);
    static const std::string kNone;
    return it == rec->end() ? kNone : it->second;
  };
  in6_addr lease;
  if (inet_pton(AF_INET6, key("address").c_str(), &lease) != 1) return 0;
  status->blLease = 1;
  std::memcpy(status->abLeaseAddr, &lease, 16);
  ParseU32(key("t1"), &status->dwLeaseT1);
  ParseU32(key("t2"), &status->dwLeaseT2);
  uint32_t obtained = 0;
  if (ParseU32(key("obtained"), &obtained)) status->llLeaseObtained = obtained;
  std::snprintf(status->szDelegatedPrefix, sizeof status->szDelegatedPrefix, "%s",
                key("delegated_prefix").c_str());
  return 0;
}

}  // namespace kolvsys

using namespace kolvsys;

extern "C" int KOLVNetIFGetIPv6(const char* ifname, int flags, KOLVNetIF6Status* status) {
  if (!ifname || !ValidIfname(ifname) || flags != 0 || !status) return ErrorResult(EINVAL);
  try {
    const int rc = GetIPv6Status(ifname, status);
    return rc == 0 ? 0 : ErrorResult(-rc);
  } catch (...) {
    return ErrorResult(ENOMEM);
  }
}

extern "C" int KOLVNetNeighbours(const char* ifname, KOLVNeighbour* entries, size_t max,
                                 int flags) {
  if (flags != 0 || (max > 0 && !entries) || (ifname && *ifname && !ValidIfname(ifname)))
    return ErrorResult(EINVAL);
  try {
    NeighDump d;
    if (ifname && *ifname) {
      const unsigned index = if_nametoindex(ifname);
      if (!index) return ErrorResult(ENODEV);
      d.names[index] = ifname;
    } else {
      NetConf conf;
      if (int rc = conf.Load(); rc != 0) return ErrorResult(-rc);
      for (const std::string& name : conf.Interfaces())
        if (!conf.IsWan(name))
          if (const unsigned index = if_nametoindex(name.c_str())) d.names[index] = name;
    }
    for (const int family : {AF_INET, AF_INET6}) {
      char buf[512];
      std::memset(buf, 0, sizeof buf);
      nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
      nlh->nlmsg_type = RTM_GETNEIGH;
      nlh->nlmsg_flags = NLM_F_DUMP;
      auto* nd = static_cast<ndmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ndmsg)));
      nd->ndm_family = static_cast<uint8_t>(family);
      if (int rc = RtnlRequest(nlh, OnNeigh, &d); rc != 0) return ErrorResult(-rc);
    }
    for (size_t i = 0; i < d.out.size() && i < max; ++i) entries[i] = d.out[i];
    return static_cast<int>(d.out.size());
  } catch (...) {
    return ErrorResult(ENOMEM);
  }
}
