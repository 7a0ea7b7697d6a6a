// SPDX-License-Identifier: Apache-2.0
#include "ipv6.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>

#include "kvfile.h"
#include "lease.h"
#include "netif.h"
#include "rtnl.h"
#include "util.h"

namespace kolvsys {
namespace {

constexpr size_t kRequestSize = 512;

nlmsghdr* PutHeader(char* buf, uint16_t type, uint16_t flags) {
  std::memset(buf, 0, kRequestSize);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = flags;
  return nlh;
}

int Index(const std::string& ifname, unsigned* index) {
  if (!ValidIfname(ifname.c_str())) return -EINVAL;
  *index = if_nametoindex(ifname.c_str());
  return *index ? 0 : -ENODEV;
}

bool IsLinkLocal(const in6_addr& a) {
  return a.s6_addr[0] == 0xfe && (a.s6_addr[1] & 0xc0) == 0x80;
}

// Writes `value` to /proc/sys/net/ipv6/conf/IF/NAME. 0 or -errno.
int WriteConf(const std::string& ifname, const char* name, const char* value) {
  const std::string path = "/proc/sys/net/ipv6/conf/" + ifname + "/" + name;
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.valid()) return -errno;
  const int rc = WriteAll(fd.get(), value);
  return rc != 0 ? rc : fd.Close();
}

int ChangeAddress(uint16_t type, unsigned index, const in6_addr& a, int prefix, uint32_t valid,
                  uint32_t preferred) {
  char buf[kRequestSize];
  nlmsghdr* nlh = PutHeader(buf, type, type == RTM_NEWADDR ? NLM_F_CREATE | NLM_F_REPLACE : 0);
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  ifa->ifa_family = AF_INET6;
  ifa->ifa_prefixlen = static_cast<uint8_t>(prefix);
  ifa->ifa_index = index;
  mnl_attr_put(nlh, IFA_LOCAL, sizeof a, &a);
  mnl_attr_put(nlh, IFA_ADDRESS, sizeof a, &a);
  if (type == RTM_NEWADDR) {
    ifa_cacheinfo ci{};
    ci.ifa_prefered = preferred;
    ci.ifa_valid = valid;
    mnl_attr_put(nlh, IFA_CACHEINFO, sizeof ci, &ci);
  }
  return RtnlRequest(nlh, nullptr, nullptr);
}

struct AddrDump {
  unsigned index;
  std::vector<IPv6Address>* out;
};

int OnAddress(const nlmsghdr* nlh, void* data) {
  auto* d = static_cast<AddrDump*>(data);
  const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
  if (nlh->nlmsg_type != RTM_NEWADDR || ifa->ifa_family != AF_INET6 || ifa->ifa_index != d->index)
    return MNL_CB_OK;
  IPv6Address a;
  a.prefix = ifa->ifa_prefixlen;
  uint32_t flags = ifa->ifa_flags;
  bool have = false;
  ForEachAttr(nlh, sizeof(ifaddrmsg), [&](const nlattr* attr) {
    const int type = mnl_attr_get_type(attr);
    const uint16_t len = mnl_attr_get_payload_len(attr);
    if ((type == IFA_ADDRESS || (type == IFA_LOCAL && !have)) && len >= sizeof(in6_addr)) {
      std::memcpy(&a.address, mnl_attr_get_payload(attr), sizeof(in6_addr));
      have = true;
    } else if (type == IFA_CACHEINFO && len >= sizeof(ifa_cacheinfo)) {
      const auto* ci = static_cast<const ifa_cacheinfo*>(mnl_attr_get_payload(attr));
      a.valid_s = ci->ifa_valid;
      a.preferred_s = ci->ifa_prefered;
    } else if (type == IFA_FLAGS && len >= 4) {
      flags = mnl_attr_get_u32(attr);
    }
  });
  if (!have) return MNL_CB_OK;
  a.link_local = IsLinkLocal(a.address);
  a.tentative = (flags & IFA_F_TENTATIVE) != 0;
  if (flags & IFA_F_PERMANENT) a.valid_s = a.preferred_s = 0xffffffff;
  d->out->push_back(a);
  return MNL_CB_OK;
}

bool ParseU32(const std::string& text, uint32_t* out) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const unsigned long long n = std::stoull(text);
  if (n > 0xffffffffULL) return false;
  *out = static_cast<uint32_t>(n);
  return true;
}

// dhclient's form of an option's bytes ("0:3:0:1:2:6b:6f:0:0:10") as hex pairs; false
// when it is not that.
bool HexPairs(const std::string& text, std::string* out) {
  out->clear();
  size_t i = 0;
  while (i <= text.size()) {
    const size_t end = std::min(text.find(':', i), text.size());
    const std::string part = text.substr(i, end - i);
    if (part.empty() || part.size() > 2 ||
        part.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      return false;
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02lx", std::stoul(part, nullptr, 16));
    if (!out->empty()) *out += ':';
    *out += buf;
    i = end + 1;
  }
  return !out->empty();
}

// Why `a` cannot be the lease's address, "" when it can: a global unicast address.
std::string NotGlobal(const in6_addr& a) {
  if (IN6_IS_ADDR_UNSPECIFIED(&a)) return "is the unspecified address";
  if (IN6_IS_ADDR_LOOPBACK(&a)) return "is the loopback address";
  if (IN6_IS_ADDR_MULTICAST(&a)) return "is a multicast address";
  if (IsLinkLocal(a)) return "is a link-local address";
  if (IN6_IS_ADDR_V4MAPPED(&a)) return "is an IPv4-mapped address";
  return "";
}

std::string RecordPath(const std::string& run_dir, const std::string& ifname) {
  return run_dir + "/lease6." + ifname;
}

}  // namespace

int OnIPv6DefaultRoute(const nlmsghdr* nlh, void* data) {
  auto* d = static_cast<IPv6DefaultRouteDump*>(data);
  const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  if (d->found || nlh->nlmsg_type != RTM_NEWROUTE || rtm->rtm_family != AF_INET6 ||
      rtm->rtm_dst_len != 0 || rtm->rtm_table != RT_TABLE_MAIN)
    return MNL_CB_OK;
  unsigned oif = 0;
  bool have = false;
  in6_addr gw{};
  ForEachAttr(nlh, sizeof(rtmsg), [&](const nlattr* attr) {
    const int type = mnl_attr_get_type(attr);
    if (type == RTA_OIF && mnl_attr_get_payload_len(attr) >= 4) oif = mnl_attr_get_u32(attr);
    if (type == RTA_GATEWAY && mnl_attr_get_payload_len(attr) >= sizeof gw) {
      std::memcpy(&gw, mnl_attr_get_payload(attr), sizeof gw);
      have = true;
    }
  });
  if (oif == d->index && have) {
    d->found = true;
    d->gateway = gw;
  }
  return MNL_CB_OK;
}

std::vector<uint8_t> DuidLL(const uint8_t mac[6]) {
  std::vector<uint8_t> d(10, 0);
  d[1] = 3;  // DUID-LL
  d[3] = 1;  // Ethernet
  std::memcpy(d.data() + 4, mac, 6);
  return d;
}

std::string DuidText(const std::vector<uint8_t>& duid) {
  std::string out;
  char buf[4];
  for (uint8_t b : duid) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    if (!out.empty()) out += ':';
    out += buf;
  }
  return out;
}

in6_addr Eui64LinkLocal(const uint8_t mac[6]) {
  in6_addr a{};
  a.s6_addr[0] = 0xfe;
  a.s6_addr[1] = 0x80;
  a.s6_addr[8] = mac[0] ^ 0x02;
  a.s6_addr[9] = mac[1];
  a.s6_addr[10] = mac[2];
  a.s6_addr[11] = 0xff;
  a.s6_addr[12] = 0xfe;
  a.s6_addr[13] = mac[3];
  a.s6_addr[14] = mac[4];
  a.s6_addr[15] = mac[5];
  return a;
}

std::string Ipv6Text(const in6_addr& a) {
  char buf[INET6_ADDRSTRLEN];
  return inet_ntop(AF_INET6, &a, buf, sizeof buf);
}

int GetIPv6Addresses(const std::string& ifname, std::vector<IPv6Address>* out) {
  unsigned index;
  if (int rc = Index(ifname, &index); rc != 0) return rc;
  char buf[kRequestSize];
  nlmsghdr* nlh = PutHeader(buf, RTM_GETADDR, NLM_F_DUMP);
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  ifa->ifa_family = AF_INET6;
  ifa->ifa_index = index;
  out->clear();
  AddrDump d{index, out};
  return RtnlRequest(nlh, OnAddress, &d);
}

int GetIPv6DefaultRouter(const std::string& ifname, in6_addr* router) {
  unsigned index;
  if (int rc = Index(ifname, &index); rc != 0) return rc;
  char buf[kRequestSize];
  nlmsghdr* nlh = PutHeader(buf, RTM_GETROUTE, NLM_F_DUMP);
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = AF_INET6;
  IPv6DefaultRouteDump d{index};
  if (int rc = RtnlRequest(nlh, OnIPv6DefaultRoute, &d); rc != 0) return rc;
  if (!d.found) return -ENOENT;
  *router = d.gateway;
  return 0;
}

int SetIPv6Address(const std::string& ifname, const in6_addr& address, int prefix, uint32_t valid_s,
                   uint32_t preferred_s) {
  unsigned index;
  if (int rc = Index(ifname, &index); rc != 0) return rc;
  if (prefix < 1 || prefix > 128) return -EINVAL;
  return ChangeAddress(RTM_NEWADDR, index, address, prefix, valid_s, preferred_s);
}

int DeleteIPv6Address(const std::string& ifname, const in6_addr& address, int prefix) {
  unsigned index;
  if (int rc = Index(ifname, &index); rc != 0) return rc;
  const int rc = ChangeAddress(RTM_DELADDR, index, address, prefix, 0, 0);
  return rc == -EADDRNOTAVAIL || rc == -ENOENT ? 0 : rc;
}

int RenewIPv6Identity(const std::string& ifname, bool* flapped) {
  *flapped = false;
  const char* name = ifname.c_str();
  // EUI-64: the link-local address follows the MAC, so a clone shows no trace of the
  // address before it.
  int rc = WriteConf(ifname, "addr_gen_mode", "0\n");
  if (rc != 0) return LogErrno(rc, "%s: cannot set addr_gen_mode (EUI-64): %m", name);
  if ((rc = WriteConf(ifname, "accept_ra", "2\n")) != 0)
    return LogErrno(rc, "%s: cannot set accept_ra: %m", name);
  NetCardInfo info;
  if ((rc = GetInfo(ifname, &info)) != 0)
    return LogErrno(rc, "%s: cannot read the interface: %m", name);
  const in6_addr want = Eui64LinkLocal(info.abHwAddr);
  std::vector<IPv6Address> addrs;
  if ((rc = GetIPv6Addresses(ifname, &addrs)) != 0)
    return LogErrno(rc, "%s: cannot read the IPv6 addresses: %m", name);
  const IPv6Address* stale = nullptr;
  for (const IPv6Address& a : addrs)
    if (a.link_local && std::memcmp(&a.address, &want, sizeof want) != 0) stale = &a;
  if (!stale) return 0;
  LogAt(LOG_INFO,
        "%s: the link-local address %s is not the one of the MAC %s; the link goes down and up, "
        "so that IPv6 takes %s and drops the addresses of the previous MAC",
        name, Ipv6Text(stale->address).c_str(), MacColon(info.abHwAddr).c_str(),
        Ipv6Text(want).c_str());
  *flapped = true;
  rc = SetLinkUp(ifname, false);
  const int up = SetLinkUp(ifname, true);
  if (rc == 0) rc = up;
  if (rc != 0) return LogErrno(rc, "%s: cannot take the link down and up: %m", name);
  return 0;
}

std::string ParseLease6(const std::function<const char*(const char*)>& get,
                        const std::string& reason, Lease6* out) {
  const auto value = [&get](const char* name) {
    const char* v = get(name);
    return std::string(v ? v : "");
  };
  Lease6 l;
  const bool apply =
      reason == "BOUND6" || reason == "RENEW6" || reason == "REBIND6" || reason == "REBOOT6";
  in6_addr a;
  l.old_address = value("old_ip6_address");
  if (!l.old_address.empty() && inet_pton(AF_INET6, l.old_address.c_str(), &a) != 1)
    return "old_ip6_address is not an IPv6 address: " + Shown(l.old_address);
  const auto prefix_len = [&value](const char* name, int* out) {
    const std::string t = value(name);
    uint32_t n = 128;
    if (!t.empty() && (!ParseU32(t, &n) || n < 1 || n > 128)) return false;
    *out = static_cast<int>(n);
    return true;
  };
  if (!prefix_len("old_ip6_prefixlen", &l.old_prefix))
    return "old_ip6_prefixlen is not a prefix length (1 to 128): " +
           Shown(value("old_ip6_prefixlen"));
  if (const std::string t = value("dad_wait_time"); !t.empty()) {
    uint32_t n = 0;
    if (!ParseU32(t, &n) || n > 60) return "dad_wait_time is not 0 to 60 seconds: " + Shown(t);
    l.dad_wait_s = static_cast<int>(n);
  }
  if (!apply) {
    *out = std::move(l);
    return "";
  }
  l.address = value("new_ip6_address");
  l.delegated_prefix = value("new_ip6_prefix");
  if (l.address.empty() && l.delegated_prefix.empty())
    return "neither new_ip6_address nor new_ip6_prefix is set";
  if (!l.address.empty()) {
    if (inet_pton(AF_INET6, l.address.c_str(), &a) != 1)
      return "new_ip6_address is not an IPv6 address: " + Shown(l.address);
    if (std::string why = NotGlobal(a); !why.empty())
      return "new_ip6_address " + l.address + " " + why;
    if (!prefix_len("new_ip6_prefixlen", &l.prefix))
      return "new_ip6_prefixlen is not a prefix length (1 to 128): " +
             Shown(value("new_ip6_prefixlen"));
  }
  if (!l.delegated_prefix.empty()) {
    const size_t slash = l.delegated_prefix.find('/');
    uint32_t n = 0;
    if (slash == std::string::npos ||
        inet_pton(AF_INET6, l.delegated_prefix.substr(0, slash).c_str(), &a) != 1 ||
        !ParseU32(l.delegated_prefix.substr(slash + 1), &n) || n < 1 || n > 128)
      return "new_ip6_prefix is not a prefix (ADDRESS/LENGTH): " + Shown(l.delegated_prefix);
  }
  const struct {
    const char* name;
    uint32_t* to;
  } numbers[] = {{"new_max_life", &l.valid_s},
                 {"new_preferred_life", &l.preferred_s},
                 {"new_renew", &l.t1},
                 {"new_rebind", &l.t2}};
  for (const auto& n : numbers) {
    const std::string t = value(n.name);
    if (!t.empty() && !ParseU32(t, n.to))
      return std::string(n.name) + " is not a number of seconds: " + Shown(t);
  }
  if (!l.address.empty() && value("new_max_life").empty()) return "new_max_life is not set";
  if (l.preferred_s > l.valid_s) l.preferred_s = l.valid_s;
  uint32_t starts = 0;
  if (const std::string t = value("new_starts"); !t.empty() && !ParseU32(t, &starts))
    return "new_starts is not a time: " + Shown(t);
  l.starts = starts;
  if (const std::string t = value("new_dhcp6_client_id"); !t.empty() && !HexPairs(t, &l.duid))
    return "new_dhcp6_client_id is not a DUID: " + Shown(t);
  if (const std::string t = value("new_dhcp6_server_id"); !t.empty() && !HexPairs(t, &l.server_id))
    return "new_dhcp6_server_id is not a DUID: " + Shown(t);
  *out = std::move(l);
  return "";
}

int HandleLease6Event(const std::string& ifname, const std::string& reason, const Lease6& lease,
                      const std::string& run_dir) {
  const std::string record = RecordPath(run_dir, ifname);
  const std::string where_text = "lease6 " + reason + " " + ifname;
  const char* where = where_text.c_str();
  in6_addr a;
  int rc;
  if (reason == "EXPIRE6" || reason == "RELEASE6" || reason == "STOP6") {
    if (!lease.old_address.empty() && inet_pton(AF_INET6, lease.old_address.c_str(), &a) == 1 &&
        (rc = DeleteIPv6Address(ifname, a, lease.old_prefix)) != 0)
      return LeaseFail(rc, "%s: cannot remove %s: %m", where, lease.old_address.c_str());
    if (unlink(record.c_str()) != 0 && errno != ENOENT)
      return LeaseFail(-errno, "%s: cannot remove %s: %m", where, record.c_str());
    LeaseReport(LOG_INFO, "%s: the DHCPv6 lease %s is gone", where,
                lease.old_address.empty() ? "(none)" : lease.old_address.c_str());
    return 0;
  }
  if (reason == "DEPREF6") {
    std::map<std::string, std::string> keys;
    if (KvGetAll(record, &keys) == 0 && inet_pton(AF_INET6, keys["address"].c_str(), &a) == 1) {
      uint32_t valid = 0;
      ParseU32(keys["valid"], &valid);
      if ((rc = SetIPv6Address(ifname, a, std::atoi(keys["prefix_len"].c_str()), valid, 0)) != 0)
        return LeaseFail(rc, "%s: cannot deprecate %s: %m", where, keys["address"].c_str());
    }
    return 0;
  }
  if (reason == "PREINIT6") {
    // dhclient binds to the link-local address right after this event: wait until
    // duplicate address detection is done with it (after a link change it is tentative).
    const int64_t end = MonotonicMs() + lease.dad_wait_s * int64_t{1000};
    for (;;) {
      std::vector<IPv6Address> addrs;
      bool ready = false;
      if ((rc = GetIPv6Addresses(ifname, &addrs)) != 0)
        return LeaseFail(rc, "%s: cannot read the IPv6 addresses: %m", where);
      for (const IPv6Address& x : addrs) ready = ready || (x.link_local && !x.tentative);
      if (ready) return 0;
      if (MonotonicMs() >= end) break;
      usleep(50000);
    }
    return LeaseFail(-EADDRNOTAVAIL, "%s: no usable link-local address within %d s: %m", where,
                     lease.dad_wait_s);
  }
  if (reason != "BOUND6" && reason != "RENEW6" && reason != "REBIND6" && reason != "REBOOT6")
    return 0;  // the rest: nothing to do

  LinkState link;
  if ((rc = GetLinkState(ifname, &link)) != 0)
    return LeaseFail(rc, "%s: cannot read the interface: %m", where);
  if ((rc = CheckRecordFolder(run_dir, where)) != 0) return rc;
  // dhclient hands the address and the delegated prefix over in events of their own:
  // each updates its part of the record.
  std::map<std::string, std::string> keys;
  KvGetAll(record, &keys);
  if (!lease.address.empty()) {
    inet_pton(AF_INET6, lease.address.c_str(), &a);
    if ((rc = SetIPv6Address(ifname, a, lease.prefix, lease.valid_s, lease.preferred_s)) != 0)
      return LeaseFail(rc, "%s: cannot set %s/%d: %m; the previous configuration stays", where,
                       lease.address.c_str(), lease.prefix);
    in6_addr old;
    if (!lease.old_address.empty() && lease.old_address != lease.address &&
        inet_pton(AF_INET6, lease.old_address.c_str(), &old) == 1)
      DeleteIPv6Address(ifname, old, lease.old_prefix);
    keys["address"] = lease.address;
    keys["prefix_len"] = std::to_string(lease.prefix);
    keys["valid"] = std::to_string(lease.valid_s);
    keys["preferred"] = std::to_string(lease.preferred_s);
    keys["t1"] = std::to_string(lease.t1);
    keys["t2"] = std::to_string(lease.t2);
  }
  if (!lease.delegated_prefix.empty()) keys["delegated_prefix"] = lease.delegated_prefix;
  if (!lease.duid.empty()) keys["duid"] = lease.duid;
  if (!lease.server_id.empty()) keys["server_id"] = lease.server_id;
  keys["obtained"] =
      std::to_string(lease.starts ? lease.starts : static_cast<long long>(time(nullptr)));
  keys["hwaddr"] = MacHex(link.hwaddr);
  static const char* const kOrder[] = {"address", "prefix_len", "valid",    "preferred",
                                       "t1",      "t2",         "obtained", "delegated_prefix",
                                       "duid",    "server_id",  "hwaddr"};
  RecordKeys ordered;
  for (const char* k : kOrder) ordered.emplace_back(k, keys[k]);
  if ((rc = WriteLeaseRecord(record, ordered)) != 0)
    return LeaseFail(rc, "%s: the lease is applied, but %s cannot be written: %m", where,
                     record.c_str());
  LeaseReport(
      LOG_INFO, "%s: %s%s%s%s, DUID %s", where,
      lease.address.empty() ? "" : (lease.address + "/" + std::to_string(lease.prefix)).c_str(),
      !lease.address.empty() && !lease.delegated_prefix.empty() ? ", " : "",
      lease.delegated_prefix.empty() ? "" : "delegated prefix ", lease.delegated_prefix.c_str(),
      keys["duid"].empty() ? "?" : keys["duid"].c_str());
  return 0;
}

int ClearLease6(const std::string& ifname, const std::string& run_dir) {
  const std::string record = RecordPath(run_dir, ifname);
  std::map<std::string, std::string> keys;
  if (KvGetAll(record, &keys) != 0) return 0;
  in6_addr a;
  if (inet_pton(AF_INET6, keys["address"].c_str(), &a) == 1) {
    const int prefix = std::atoi(keys["prefix_len"].c_str());
    if (int rc = DeleteIPv6Address(ifname, a, prefix > 0 ? prefix : 128); rc != 0 && rc != -ENODEV)
      return LogErrno(rc, "%s: cannot remove the DHCPv6 address %s: %m", ifname.c_str(),
                      keys["address"].c_str());
  }
  if (unlink(record.c_str()) != 0 && errno != ENOENT) return -errno;
  return 0;
}

}  // namespace kolvsys
