// SPDX-License-Identifier: Apache-2.0
// The status module's IPv6 part: `get`'s "ipv6" member and the method `neighbours`.
#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "../syslib/util.h"
#include "answer.h"
#include "kolv_sys_status.h"
#include "netstatus.h"

namespace netstatus {
namespace {

constexpr size_t kMaxNeighbours = 256;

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
    kolvsys::LogErrno(-errno, "cannot read the IPv6 state of %s: %m", ifname.c_str());
    return Json::Value();
  }
  using K = Json::StaticString;
  Json::Value out(Json::objectValue);
  out[K("link_local")] = AddrOrNull(AF_INET6, st.abLinkLocal);
  Json::Value& addresses = out[K("addresses")] = Json::Value(Json::arrayValue);
  for (uint32_t i = 0; i < st.dwAddrCount && i < KOLV_NETIF6_MAX_ADDRS; ++i) {
    Json::Value& a = addresses.append(Json::Value(Json::objectValue));
    a[K("address")] = AddrOrNull(AF_INET6, st.aAddrs[i].abAddr);
    a[K("prefix_len")] = st.aAddrs[i].bPrefix;
    a[K("valid_s")] = Life(st.aAddrs[i].dwValidS);
    a[K("preferred_s")] = Life(st.aAddrs[i].dwPreferredS);
  }
  out[K("default_router")] = AddrOrNull(AF_INET6, st.abRouter);
  Json::Value& duid = out[K("duid")];  // null: no DHCPv6 here
  if (st.dwDuidLen > 0 && st.dwDuidLen <= sizeof st.abDuid) {
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (uint32_t i = 0; i < st.dwDuidLen; ++i) {
      if (i) text += ':';
      text += kHex[st.abDuid[i] >> 4];
      text += kHex[st.abDuid[i] & 15];
    }
    duid = std::move(text);
  }
  Json::Value& lease = out[K("lease")];  // null: no DHCPv6 lease recorded
  if (st.blLease) {
    lease[K("address")] = AddrOrNull(AF_INET6, st.abLeaseAddr);
    lease[K("t1")] = st.dwLeaseT1;
    lease[K("t2")] = st.dwLeaseT2;
    lease[K("obtained")] = TimeOrNull(st.llLeaseObtained);
    const std::string pd = FieldText(st.szDelegatedPrefix, sizeof st.szDelegatedPrefix);
    lease[K("delegated_prefix")] = pd.empty() ? Json::Value() : Json::Value(pd);
  }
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
    kolvsys::LogErrno(-errno, "cannot read the neighbours%s%s: %m", ifname.empty() ? "" : " of ",
                      ifname.c_str());
    response->SetError(KOLV_ERR_OPERATION_FAILED, Json::Value());
    return;
  }
  Json::Value list(Json::arrayValue);
  for (size_t i = 0; i < static_cast<size_t>(n) && i < entries.size(); ++i) {
    const KOLVNeighbour& e = entries[i];
    Json::Value o;
    o["ifname"] = FieldText(e.szIfname, sizeof e.szIfname);
    o["family"] = e.iFamily == 4 ? "ipv4" : "ipv6";
    o["address"] = AddrText(e.iFamily == 4 ? AF_INET : AF_INET6, e.abAddr);
    o["mac"] = e.blHwAddr ? Json::Value(MacText(e.abHwAddr)) : Json::Value();
    o["state"] = NeighState(e.iState);
    list.append(o);
  }
  Json::Value data;
  data["neighbours"] = list;
  data["truncated"] = static_cast<size_t>(n) > entries.size();
  response->SetSuccess(data);
}

}  // namespace netstatus
