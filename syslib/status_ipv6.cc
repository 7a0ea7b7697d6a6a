// SPDX-License-Identifier: Apache-2.0
// KOLVNetIFGetIPv6 and KOLVNetNeighbours: an interface's IPv6 and the LAN's neighbours.
#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ipv6.h"
#include "kolv_sys_status.h"
#include "kvfile.h"
#include "netconf.h"
#include "netif.h"
#include "rtnl.h"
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

}  // namespace
}  // namespace kolvsys

using namespace kolvsys;

extern "C" int KOLVNetIFGetIPv6(const char* ifname, int flags, KOLVNetIF6Status* status) {
  if (!ifname || !ValidIfname(ifname) || flags != 0 || !status) return ErrorResult(EINVAL);
  try {
    std::memset(status, 0, sizeof *status);
    std::vector<IPv6Address> addrs;
    if (int rc = GetIPv6Addresses(ifname, &addrs); rc != 0) return ErrorResult(-rc);
    bool have_ll = false;
    for (const IPv6Address& a : addrs) {
      if (a.link_local && !have_ll) {
        std::memcpy(status->abLinkLocal, &a.address, 16);
        have_ll = true;
      } else if (!a.link_local && status->dwAddrCount < KOLV_NETIF6_MAX_ADDRS) {
        KOLVNetIF6Addr& o = status->aAddrs[status->dwAddrCount++];
        std::memcpy(o.abAddr, &a.address, 16);
        o.bPrefix = static_cast<uint8_t>(a.prefix);
        o.dwValidS = a.valid_s;
        o.dwPreferredS = a.preferred_s;
      }
    }
    in6_addr router;
    if (GetIPv6DefaultRouter(ifname, &router) == 0) std::memcpy(status->abRouter, &router, 16);
    NetConf conf;
    if (int rc = conf.Load(); rc != 0) return ErrorResult(-rc);
    if (!conf.Ipv6Dhcp(ifname)) return 0;
    status->blDhcp6 = 1;
    LinkState link;  // the MAC alone: no address or route dump
    if (int rc = GetLinkState(ifname, &link); rc != 0) return ErrorResult(-rc);
    const std::vector<uint8_t> duid = DuidLL(link.hwaddr);
    std::memcpy(status->abDuid, duid.data(), duid.size());
    status->dwDuidLen = static_cast<uint32_t>(duid.size());
    // A record that cannot be read is no lease.
    std::map<std::string, std::string> rec;
    in6_addr lease;
    if (KvGetAll(conf.RunDir() + "/lease6." + ifname, &rec) == 0 &&
        inet_pton(AF_INET6, rec["address"].c_str(), &lease) == 1) {
      status->blLease = 1;
      std::memcpy(status->abLeaseAddr, &lease, 16);
      ParseU32(rec["t1"], &status->dwLeaseT1);
      ParseU32(rec["t2"], &status->dwLeaseT2);
      uint32_t obtained = 0;
      if (ParseU32(rec["obtained"], &obtained)) status->llLeaseObtained = obtained;
      std::snprintf(status->szDelegatedPrefix, sizeof status->szDelegatedPrefix, "%s",
                    rec["delegated_prefix"].c_str());
    }
    return 0;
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
