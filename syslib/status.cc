// SPDX-License-Identifier: Apache-2.0
// KOLVNetIFList and KOLVNetIFGetStatus: the configured interfaces and their live state.
#include "status.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "kvcache.h"
#include "kvfile.h"
#include "netconf.h"
#include "netif.h"
#include "util.h"

namespace kolvsys {
namespace {

int ProtoOf(const IfConfig& c) {
  if (!c.proto_known) return KOLV_NETIF_PROTO_OTHER;
  return c.is_static ? KOLV_NETIF_PROTO_STATIC : KOLV_NETIF_PROTO_DHCP;
}

bool ParseAddr(const std::string& text, uint8_t out[4]) {
  in_addr a;
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  std::memcpy(out, &a, 4);
  return true;
}

// A decimal number 0..max, nothing else.
bool ParseNumber(const std::string& text, long long max, long long* out) {
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (v > max) return false;
  *out = v;
  return true;
}

int PrefixOf(in_addr mask) {
  uint32_t m = ntohl(mask.s_addr);
  int n = 0;
  while (m & 0x80000000u) {
    ++n;
    m <<= 1;
  }
  return n;
}

}  // namespace

std::string LeaseFile(const std::string& run_dir, const std::string& ifname) {
  return run_dir + "/lease." + ifname;
}

int ReadLease(const std::string& path, KOLVNetIFStatus* status) {
  // The read cache's keys as they are when it holds the record (no copy).
  std::shared_ptr<const KvKeys> cached = KvCacheLookup(path);
  if (!cached) {
    auto read = std::make_shared<KvKeys>();
    const int rc = KvGetAll(path, read.get());
    if (rc != 0) return rc;
    cached = std::move(read);
  }
  const auto key = [&cached](const char* name) -> const std::string& {
    const auto it = cached->find(name);
    static const std::string kNone;
    return it == cached->end() ? kNone : it->second;
  };
  status->blLease = 0;
  std::memset(status->abLeaseAddr, 0, 4);
  std::memset(status->abLeaseServer, 0, 4);
  status->dwLeaseSeconds = 0;
  status->llLeaseObtained = status->llLeaseExpires = 0;
  if (!ParseAddr(key("ip"), status->abLeaseAddr)) return 0;  // none, or not one we can read
  status->blLease = 1;
  ParseAddr(key("serverid"), status->abLeaseServer);
  long long seconds = 0, obtained = 0;
  if (ParseNumber(key("lease"), UINT32_MAX, &seconds))
    status->dwLeaseSeconds = static_cast<uint32_t>(seconds);
  if (ParseNumber(key("obtained"), INT64_MAX / 2, &obtained)) {
    status->llLeaseObtained = obtained;
    if (status->dwLeaseSeconds) status->llLeaseExpires = obtained + status->dwLeaseSeconds;
  }
  return 0;
}

int GetStatus(const std::string& ifname, KOLVNetIFStatus* status) {
  LinkState link;
  in_addr gw;
  int rc = GetLinkStatus(ifname, &link, &gw);
  if (rc != 0) return rc;
  NetConf conf;
  if ((rc = conf.Load()) != 0) return rc;
  const IfConfig c = conf.Interface(ifname);

  std::memset(status, 0, sizeof *status);
  std::memcpy(status->szIfname, ifname.c_str(), ifname.size() + 1);
  status->iRole = conf.IsWan(ifname) ? KOLV_NETIF_ROLE_WAN : KOLV_NETIF_ROLE_LAN;
  status->iProto = ProtoOf(c);
  status->blAdminUp = link.admin_up ? 1 : 0;
  status->blCarrier = link.carrier ? 1 : 0;
  std::memcpy(status->abHwAddr, link.hwaddr, 6);
  std::memcpy(status->abIPv4Addr, &link.addr, 4);
  std::memcpy(status->abIPv4Gateway, &gw, 4);
  status->bIPv4Prefix = static_cast<uint8_t>(link.addr.s_addr ? PrefixOf(link.mask) : 0);
  status->dwProbeTimeoutMs = static_cast<uint32_t>(conf.DhcpProbeTimeoutMs());
  if (status->iProto == KOLV_NETIF_PROTO_DHCP) {
    // An unreadable lease record is reported as no lease: the rest still holds.
    ReadLease(LeaseFile(conf.RunDir(), ifname), status);
  }
  return 0;
}

int ListInterfaces(std::vector<KOLVNetIFEntry>* out) {
  NetConf conf;
  int rc = conf.Load();
  if (rc != 0) return rc;
  out->clear();
  for (const std::string& name : conf.Interfaces()) {
    KOLVNetIFEntry e;
    std::memset(&e, 0, sizeof e);
    std::memcpy(e.szIfname, name.c_str(), name.size() + 1);
    e.iRole = conf.IsWan(name) ? KOLV_NETIF_ROLE_WAN : KOLV_NETIF_ROLE_LAN;
    e.iProto = ProtoOf(conf.Interface(name));
    out->push_back(e);
  }
  return 0;
}

}  // namespace kolvsys

extern "C" int KOLVNetIFList(KOLVNetIFEntry* entries, size_t max, int flags) {
  using namespace kolvsys;
  if (flags != 0 || (max > 0 && !entries)) return ErrorResult(EINVAL);
  try {
    std::vector<KOLVNetIFEntry> list;
    int rc = ListInterfaces(&list);
    if (rc != 0) return ErrorResult(-rc);
    for (size_t i = 0; i < list.size() && i < max; ++i) entries[i] = list[i];
    return static_cast<int>(list.size());
  } catch (...) {
    return ErrorResult(ENOMEM);
  }
}

extern "C" int KOLVNetIFGetStatus(const char* ifname, int flags, KOLVNetIFStatus* status) {
  using namespace kolvsys;
  if (!status || flags != 0 || !ValidIfname(ifname)) return ErrorResult(EINVAL);
  try {
    int rc = GetStatus(ifname, status);
    return rc == 0 ? 0 : ErrorResult(-rc);
  } catch (...) {
    return ErrorResult(ENOMEM);
  }
}
