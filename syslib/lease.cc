// SPDX-License-Identifier: Apache-2.0
#include "lease.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "atomic_file.h"
#include "kvfile.h"
#include "netif.h"
#include "util.h"

namespace kolvsys {
namespace {

bool ParseAddress(const std::string& text, in_addr* out) {
  return inet_pton(AF_INET, text.c_str(), out) == 1;
}

std::string Dotted(in_addr a) {
  char buf[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &a, buf, sizeof buf);
}

// Blank-separated dotted addresses; none is fine.
bool ParseAddressList(const std::string& text, std::vector<in_addr>* out) {
  out->clear();
  size_t i = 0;
  while ((i = text.find_first_not_of(' ', i)) != std::string::npos) {
    const size_t end = std::min(text.find(' ', i), text.size());
    in_addr a;
    if (!ParseAddress(text.substr(i, end - i), &a)) return false;
    out->push_back(a);
    i = end;
  }
  return true;
}

// 1 to `digits` decimal digits, `min` to `max`.
bool ParseNumber(const std::string& text, size_t digits, unsigned long long min,
                 unsigned long long max, unsigned long long* out) {
  if (text.empty() || text.size() > digits ||
      text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *out = std::stoull(text);
  return *out >= min && *out <= max;
}

// Why `a` cannot be a host's address on the subnet of addr/prefix, "" when it can.
std::string NotUsable(in_addr a, in_addr addr, int prefix) {
  const uint32_t h = ntohl(a.s_addr);
  if (h >> 24 == 0) return "is in 0.0.0.0/8, no host's address";
  if (h >> 24 == 127) return "is a loopback address (127.0.0.0/8)";
  if (h >> 28 == 0xe) return "is a multicast address (224.0.0.0/4)";
  if (h == 0xffffffff) return "is the broadcast address 255.255.255.255";
  if (h >> 28 == 0xf) return "is a reserved address (240.0.0.0/4)";
  // A /31 or /32 has neither a network nor a broadcast address.
  const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  const uint32_t net = ntohl(addr.s_addr) & mask;
  if (prefix > 30 || (h & mask) != net) return "";
  const std::string subnet = Dotted(in_addr{htonl(net)}) + "/" + std::to_string(prefix);
  if (h == net) return "is the network address of " + subnet;
  if (h == (net | ~mask)) return "is the broadcast address of " + subnet;
  return "";
}

int Deconfig(const std::string& ifname, const std::string& record, const char* where) {
  int first = 0, rc;
  if ((rc = ClearIPv4(ifname)) != 0) first = LeaseFail(rc, "%s: cannot clear IPv4: %m", where);
  if ((rc = SetLinkUp(ifname, true)) != 0 && first == 0)
    first = LeaseFail(rc, "%s: cannot bring the link up: %m", where);
  if (unlink(record.c_str()) != 0 && errno != ENOENT && first == 0)
    first = LeaseFail(-errno, "%s: cannot remove %s: %m", where, record.c_str());
  if (first == 0) LeaseReport(LOG_INFO, "%s: IPv4 addresses and default routes removed", where);
  return first;
}

}  // namespace

void LeaseReport(int priority, const char* fmt, ...) {
  const int saved = errno;
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  syslog(priority, "%s", line);
  if (priority <= LOG_WARNING) std::fprintf(stderr, "kolv-netctl: %s\n", line);
  errno = saved;
}

int LeaseFail(int rc, const char* fmt, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  errno = -rc;  // for %m
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  LeaseReport(LOG_ERR, "%s", line);
  return rc;
}

int CheckRecordFolder(const std::string& run_dir, const char* where) {
  if (const int rc = MakeDirs(run_dir); rc != 0)
    return LeaseFail(rc, "%s: cannot make %s: %m", where, run_dir.c_str());
  if (faccessat(AT_FDCWD, run_dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return LeaseFail(-errno, "%s: cannot write the record in %s: %m", where, run_dir.c_str());
  return 0;
}

int WriteLeaseRecord(const std::string& path, const RecordKeys& keys) {
  std::string text;
  for (const auto& [key, value] : keys) text += key + "=" + KvQuote(value) + "\n";
  RemoveStaleTemps(path);
  return ReplaceFileAtomic(path, text, 0644);
}

std::string ParseLease(const std::function<const char*(const char*)>& get, Lease* out) {
  const auto value = [&get](const char* name) {
    const char* v = get(name);
    return std::string(v ? v : "");
  };
  Lease l;
  l.ip = value("ip");
  l.mask = value("mask");
  l.router = value("router");
  l.dns = value("dns");
  l.lease = value("lease");
  l.serverid = value("serverid");
  if (!ParseAddress(l.ip, &l.addr) || l.addr.s_addr == INADDR_ANY)
    return "ip is not a dotted IPv4 address: " + Shown(l.ip);
  unsigned long long n = 32;
  if (!l.mask.empty() && !ParseNumber(l.mask, 2, 1, 32, &n))
    return "mask is not a prefix length (1 to 32): " + Shown(l.mask);
  l.prefix = static_cast<int>(n);
  std::vector<in_addr> dns;
  if (!ParseAddressList(l.router, &l.routers))
    return "router is not a list of dotted IPv4 addresses: " + Shown(l.router);
  if (!ParseAddressList(l.dns, &dns))
    return "dns is not a list of dotted IPv4 addresses: " + Shown(l.dns);
  if (!l.lease.empty() && !ParseNumber(l.lease, 10, 0, UINT32_MAX, &n))
    return "lease is not a number of seconds: " + Shown(l.lease);
  in_addr server;
  if (!l.serverid.empty() && !ParseAddress(l.serverid, &server))
    return "serverid is not a dotted IPv4 address: " + Shown(l.serverid);
  if (std::string why = NotUsable(l.addr, l.addr, l.prefix); !why.empty())
    return "ip " + l.ip + " " + why;
  if (l.routers.size() > kMaxLeaseRouters)
    return "router has " + std::to_string(l.routers.size()) + " addresses, more than " +
           std::to_string(kMaxLeaseRouters);
  for (const in_addr& r : l.routers) {
    if (r.s_addr == l.addr.s_addr) return "router " + Dotted(r) + " is the lease's own address";
    if (std::string why = NotUsable(r, l.addr, l.prefix); !why.empty())
      return "router " + Dotted(r) + " " + why;
  }
  *out = std::move(l);
  return "";
}

int HandleLeaseEvent(const std::string& ifname, const std::string& event, const Lease& lease,
                     const std::string& run_dir) {
  const std::string record = run_dir + "/lease." + ifname;
  const std::string where_text = "lease " + event + " " + ifname;
  const char* where = where_text.c_str();
  if (event == "deconfig") return Deconfig(ifname, record, where);
  if (event != "bound" && event != "renew") return 0;  // leasefail, nak: nothing to do

  // Everything that can be checked before the interface changes.
  LinkState link;
  int rc;
  if ((rc = GetLinkState(ifname, &link)) != 0)
    return LeaseFail(rc, "%s: cannot read the interface: %m", where);
  if ((rc = CheckRecordFolder(run_dir, where)) != 0) return rc;

  LeaseFailure failed;
  if ((rc = SetLeaseIPv4(ifname, lease.addr, lease.prefix, lease.routers, &failed)) != 0) {
    if (failed.undo == 0)
      return LeaseFail(rc, "%s: cannot %s: %m; the previous configuration stays", where,
                       failed.step.c_str());
    return LeaseFail(rc,
                     "%s: cannot %s: %m; putting the previous configuration back failed too: %s",
                     where, failed.step.c_str(), std::strerror(-failed.undo));
  }
  const RecordKeys keys = {{"ip", lease.ip},
                           {"mask", lease.mask},
                           {"router", lease.router},
                           {"dns", lease.dns},
                           {"lease", lease.lease},
                           {"serverid", lease.serverid},
                           {"obtained", std::to_string(static_cast<long long>(time(nullptr)))},
                           {"hwaddr", MacHex(link.hwaddr)}};
  if ((rc = WriteLeaseRecord(record, keys)) != 0)
    return LeaseFail(rc, "%s: %s/%d is applied, but %s cannot be written: %m", where,
                     lease.ip.c_str(), lease.prefix, record.c_str());
  LeaseReport(LOG_INFO, "%s: %s/%d, default routes via \"%s\"", where, lease.ip.c_str(),
              lease.prefix, lease.router.c_str());
  return 0;
}

}  // namespace kolvsys
