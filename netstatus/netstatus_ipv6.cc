// SPDX-License-Identifier: Apache-2.0
// The status module's IPv6 part: `get`'s "ipv6" member and the method `neighbours`.
#include <arpa/inet.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kolv_sys_status.h"
#include "netstatus.h"

namespace netstatus {
namespace {

#if defined(__FILE_NAME__)
constexpr const char* kFile = __FILE_NAME__;
#else
constexpr const char* kFile = "netstatus_ipv6.cc";
#endif

constexpr size_t kMaxNeighbours = 256;

bool IsZero(const uint8_t* a, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (a[i]) return false;
  return true;
}

Json::Value Addr6OrNull(const uint8_t* a) {
  if (IsZero(a, 16)) return Json::Value();
  char buf[INET6_ADDRSTRLEN];
  return inet_ntop(AF_INET6, a, buf, sizeof buf);
}

// A lifetime in seconds; null for forever.
Json::Value Life(uint32_t s) { return s == 0xffffffffu ? Json::Value() : Json::Value(s); }

const char* NeighState(int32_t state) {
  switch (state) {
    case KOLV_NEIGH_REACHABLE:
      return "reachable";
    case KOLV_NEIGH_STALE:
      return "stale";
    case KOLV_NEIGH_DELAY:
      return "delay";
    case KOLV_NEIGH_PROBE:
      return "probe";
    case KOLV_NEIGH_FAILED:
      return "failed";
    case KOLV_NEIGH_PERMANENT:
      return "permanent";
    case KOLV_NEIGH_NOARP:
      return "noarp";
    default:
      return "incomplete";
  }
}

}  // namespace

Json::Value Ipv6Status(const std::string& ifname) {
  KOLVNetIF6Status st;
  std::memset(&st, 0, sizeof st);
  if (KOLVNetIFGetIPv6(ifname.c_str(), 0, &st) != 0) {
    syslog(LOG_ERR, "%s:%d cannot read the IPv6 state of %s: %s", kFile, __LINE__, ifname.c_str(),
           std::strerror(errno));
    return Json::Value();
  }
  Json::Value out;
  out["link_local"] = Addr6OrNull(st.abLinkLocal);
  out["addresses"] = Json::Value(Json::arrayValue);
  for (uint32_t i = 0; i < st.dwAddrCount && i < KOLV_NETIF6_MAX_ADDRS; ++i) {
    Json::Value a;
    a["address"] = Addr6OrNull(st.aAddrs[i].abAddr);
    a["prefix_len"] = st.aAddrs[i].bPrefix;
    a["valid_s"] = Life(st.aAddrs[i].dwValidS);
    a["preferred_s"] = Life(st.aAddrs[i].dwPreferredS);
    out["addresses"].append(a);
  }
  out["default_router"] = Addr6OrNull(st.abRouter);
  Json::Value duid;  // null: no DHCPv6 here
  if (st.dwDuidLen > 0 && st.dwDuidLen <= sizeof st.abDuid) {
    std::string text;
    char buf[4];
    for (uint32_t i = 0; i < st.dwDuidLen; ++i) {
      std::snprintf(buf, sizeof buf, i ? ":%02x" : "%02x", st.abDuid[i]);
      text += buf;
    }
    duid = text;
  }
  out["duid"] = duid;
  Json::Value lease;  // null: no DHCPv6 lease recorded
  if (st.blLease) {
    lease["address"] = Addr6OrNull(st.abLeaseAddr);
    lease["t1"] = st.dwLeaseT1;
    lease["t2"] = st.dwLeaseT2;
    lease["obtained"] =
        st.llLeaseObtained ? Json::Value(Json::Int64(st.llLeaseObtained)) : Json::Value();
    const std::string pd(st.szDelegatedPrefix,
                         strnlen(st.szDelegatedPrefix, sizeof st.szDelegatedPrefix));
    lease["delegated_prefix"] = pd.empty() ? Json::Value() : Json::Value(pd);
  }
  out["lease"] = lease;
  return out;
}

void Neighbours(KOLV::APIRequest* request, KOLV::APIResponse* response) {
  std::string ifname;
  if (request->HasParam("ifname")) {
    const Json::Value v = request->GetParam("ifname", Json::Value());
    if (!v.isString()) {
      response->SetError(KOLV_ERR_BAD_PARAM, Json::Value("ifname"));
      return;
    }
    ifname = v.asString();
  }
  std::vector<KOLVNeighbour> entries(kMaxNeighbours);
  const int n = KOLVNetNeighbours(ifname.c_str(), entries.data(), entries.size(), 0);
  if (n < 0) {
    syslog(LOG_ERR, "%s:%d cannot read the neighbours%s%s: %s", kFile, __LINE__,
           ifname.empty() ? "" : " of ", ifname.c_str(), std::strerror(errno));
    response->SetError(KOLV_ERR_OPERATION_FAILED, Json::Value());
    return;
  }
  Json::Value list(Json::arrayValue);
  for (size_t i = 0; i < static_cast<size_t>(n) && i < entries.size(); ++i) {
    const KOLVNeighbour& e = entries[i];
    Json::Value o;
    char buf[INET6_ADDRSTRLEN];
    o["ifname"] = std::string(e.szIfname, strnlen(e.szIfname, sizeof e.szIfname));
    o["family"] = e.iFamily == 4 ? "ipv4" : "ipv6";
    o["address"] = inet_ntop(e.iFamily == 4 ? AF_INET : AF_INET6, e.abAddr, buf, sizeof buf);
    if (e.blHwAddr) {
      const uint8_t* m = e.abHwAddr;
      char mac[13];
      std::snprintf(mac, sizeof mac, "%02x%02x%02x%02x%02x%02x", m[0], m[1], m[2], m[3], m[4],
                    m[5]);
      o["mac"] = mac;
    } else {
      o["mac"] = Json::Value();
    }
    o["state"] = NeighState(e.iState);
    list.append(o);
  }
  Json::Value data;
  data["neighbours"] = list;
  data["truncated"] = static_cast<size_t>(n) > entries.size();
  response->SetSuccess(data);
}

}  // namespace netstatus
