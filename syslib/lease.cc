#include "lease.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "netif.h"
#include "util.h"

namespace kolvsys {
namespace {

bool ParseAddress(const std::string& text, in_addr* out) {
  return inet_pton(AF_INET, text.c_str(), out) == 1;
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

// 1 to `digits` decimal digits, at most `max`.
bool ParseNumber(const std::string& text, size_t digits, unsigned long long max,
                 unsigned long long* out) {
  if (text.empty() || text.size() > digits ||
      text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *out = std::stoull(text);
  return *out <= max;
}

// Writes `text` to `path` through PATH.tmp and a rename: the record is old or new.
int WriteRecord(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  UniqueFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.valid()) return -errno;
  int rc = WriteAll(fd.get(), text);
  if (rc == 0) rc = fd.Close();
  if (rc == 0 && rename(tmp.c_str(), path.c_str()) != 0) rc = -errno;
  if (rc != 0) unlink(tmp.c_str());
  return rc;
}

}  // namespace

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
  if (!l.mask.empty() && !ParseNumber(l.mask, 2, 32, &n))
    return "mask is not a prefix length (0 to 32): " + Shown(l.mask);
  l.prefix = static_cast<int>(n);
  std::vector<in_addr> dns;
  if (!ParseAddressList(l.router, &l.routers))
    return "router is not a list of dotted IPv4 addresses: " + Shown(l.router);
  for (const in_addr& r : l.routers)
    if (r.s_addr == INADDR_ANY)
      return "router is not a list of dotted IPv4 addresses: " + Shown(l.router);
  if (!ParseAddressList(l.dns, &dns))
    return "dns is not a list of dotted IPv4 addresses: " + Shown(l.dns);
  if (!l.lease.empty() && !ParseNumber(l.lease, 10, UINT32_MAX, &n))
    return "lease is not a number of seconds: " + Shown(l.lease);
  in_addr server;
  if (!l.serverid.empty() && !ParseAddress(l.serverid, &server))
    return "serverid is not a dotted IPv4 address: " + Shown(l.serverid);
  *out = std::move(l);
  return "";
}

int HandleLeaseEvent(const std::string& ifname, const std::string& event, const Lease& lease,
                     const std::string& run_dir) {
  const std::string record = run_dir + "/lease." + ifname;
  const char* name = ifname.c_str();
  int rc;
  if (event == "deconfig") {
    int first = 0;
    if ((rc = ClearIPv4(ifname)) != 0)
      first = LogErrno(rc, "lease on %s: cannot clear IPv4: %m", name);
    if ((rc = SetLinkUp(ifname, true)) != 0 && first == 0)
      first = LogErrno(rc, "lease on %s: cannot bring the link up: %m", name);
    if (unlink(record.c_str()) != 0 && errno != ENOENT && first == 0)
      first = LogErrno(-errno, "lease on %s: cannot remove %s: %m", name, record.c_str());
    return first;
  }
  if (event != "bound" && event != "renew") return 0;  // leasefail, nak: nothing to do

  if ((rc = ReplaceIPv4(ifname, lease.addr, lease.prefix)) != 0)
    return LogErrno(rc, "lease on %s: cannot set the address %s/%d: %m", name, lease.ip.c_str(),
                    lease.prefix);
  const int routes = SetDefaultRoutes(ifname, lease.routers);
  if (routes != 0)
    LogErrno(routes, "lease on %s: cannot set the default routes via %s: %m", name,
             lease.router.c_str());
  if ((rc = MakeDirs(run_dir)) != 0)
    return LogErrno(rc, "lease on %s: cannot make %s: %m", name, run_dir.c_str());
  // The MAC the lease was applied on: a switch watch takes only a lease of the new MAC.
  LinkState link;
  const std::string hwaddr = GetLinkState(ifname, &link) == 0 ? MacHex(link.hwaddr) : "";
  const std::string text = "ip=\"" + lease.ip + "\"\nmask=\"" + lease.mask + "\"\nrouter=\"" +
                           lease.router + "\"\ndns=\"" + lease.dns + "\"\nlease=\"" + lease.lease +
                           "\"\nserverid=\"" + lease.serverid + "\"\nobtained=\"" +
                           std::to_string(static_cast<long long>(time(nullptr))) + "\"\nhwaddr=\"" +
                           hwaddr + "\"\n";
  if ((rc = WriteRecord(record, text)) != 0)
    return LogErrno(rc, "lease on %s: cannot write %s: %m", name, record.c_str());
  return routes;
}

}  // namespace kolvsys
