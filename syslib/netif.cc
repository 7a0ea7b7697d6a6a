// KOLVNetIFGetInfoEx and the interface settings used by the service calls.
#include "netif.h"

#include <arpa/inet.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <net/route.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "netconf.h"
#include "util.h"

namespace kolvsys {
namespace {

// A datagram socket for the interface ioctls, closed on every path.
class IoctlSocket {
 public:
  IoctlSocket() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~IoctlSocket() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }
  // 0 or -errno.
  int Ioctl(unsigned long req, void* arg) const {
    if (fd_ < 0) return -EIO;
    return ioctl(fd_, req, arg) == 0 ? 0 : -errno;
  }

 private:
  int fd_;
};

ifreq MakeReq(const std::string& ifname) {
  ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  std::memcpy(ifr.ifr_name, ifname.c_str(), ifname.size() + 1);
  return ifr;
}

void SetSin(sockaddr* sa, in_addr a) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr = a;
  std::memcpy(sa, &sin, sizeof sin);
}

in_addr GetSin(const sockaddr* sa) {
  sockaddr_in sin;
  std::memcpy(&sin, sa, sizeof sin);
  return sin.sin_addr;
}

int DefaultRoute(const IoctlSocket& s, const std::string& ifname, unsigned long req, in_addr gw) {
  rtentry rt;
  std::memset(&rt, 0, sizeof rt);
  SetSin(&rt.rt_dst, in_addr{INADDR_ANY});
  SetSin(&rt.rt_genmask, in_addr{INADDR_ANY});
  SetSin(&rt.rt_gateway, gw);
  rt.rt_flags = RTF_UP | (gw.s_addr ? RTF_GATEWAY : 0);
  char dev[IFNAMSIZ];
  std::memcpy(dev, ifname.c_str(), ifname.size() + 1);
  rt.rt_dev = dev;
  return s.Ioctl(req, &rt);
}

int DeleteDefaultRoutes(const IoctlSocket& s, const std::string& ifname) {
  for (int i = 0; i < 64; ++i) {  // one per call; bounded
    int rc = DefaultRoute(s, ifname, SIOCDELRT, in_addr{INADDR_ANY});
    if (rc == -ESRCH) return 0;
    if (rc != 0) return rc;
  }
  return 0;
}

}  // namespace

bool ValidIfname(const char* name) {
  if (!name) return false;
  size_t n = strnlen(name, IFNAMSIZ);
  if (n == 0 || n >= IFNAMSIZ) return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c <= ' ' || c == '/' || c == ':' || c == 0x7f) return false;
  }
  return true;
}

bool RecordIfname(const NetCardInfo* info, std::string* ifname) {
  if (!info || !memchr(info->szIfname, '\0', sizeof info->szIfname)) return false;
  if (!ValidIfname(info->szIfname)) return false;
  *ifname = info->szIfname;
  return true;
}

in_addr DefaultGateway(const std::string& ifname) {
  in_addr gw{INADDR_ANY};
  FILE* f = std::fopen("/proc/net/route", "re");
  if (!f) return gw;
  char line[256];
  if (std::fgets(line, sizeof line, f)) {  // header
    while (std::fgets(line, sizeof line, f)) {
      char iface[IFNAMSIZ + 1];
      unsigned dst, gateway, flags, mask;
      if (std::sscanf(line, "%16s %x %x %x %*d %*d %*d %x", iface, &dst, &gateway, &flags, &mask) !=
          5)
        continue;
      if (ifname == iface && dst == 0 && mask == 0 && (flags & RTF_UP) && (flags & RTF_GATEWAY)) {
        // The kernel prints the address as the integer of its network-order bytes.
        uint32_t raw = gateway;
        std::memcpy(&gw, &raw, sizeof raw);
        break;
      }
    }
  }
  std::fclose(f);
  return gw;
}

int GetLinkState(const std::string& ifname, LinkState* state) {
  if (!ValidIfname(ifname.c_str())) return -EINVAL;
  IoctlSocket s;
  if (s.fd() < 0) return -errno;
  ifreq ifr = MakeReq(ifname);
  int rc = s.Ioctl(SIOCGIFFLAGS, &ifr);
  if (rc != 0) return rc;
  const short flags = ifr.ifr_flags;

  ifreq hw = MakeReq(ifname);
  if ((rc = s.Ioctl(SIOCGIFHWADDR, &hw)) != 0) return rc;

  // No IPv4 address (EADDRNOTAVAIL) leaves the settings zero.
  ifreq addr = MakeReq(ifname), mask = MakeReq(ifname);
  in_addr a{INADDR_ANY}, m{INADDR_ANY};
  rc = s.Ioctl(SIOCGIFADDR, &addr);
  if (rc == 0) {
    a = GetSin(&addr.ifr_addr);
    if (s.Ioctl(SIOCGIFNETMASK, &mask) == 0) m = GetSin(&mask.ifr_netmask);
  } else if (rc != -EADDRNOTAVAIL) {
    return rc;
  }

  *state = LinkState{};
  state->admin_up = flags & IFF_UP;
  state->running = flags & IFF_RUNNING;
  // The driver's link status; where it has none, the kernel's operational state.
  ethtool_value link{};
  link.cmd = ETHTOOL_GLINK;
  ifreq et = MakeReq(ifname);
  et.ifr_data = reinterpret_cast<char*>(&link);
  state->carrier = s.Ioctl(SIOCETHTOOL, &et) == 0 ? link.data != 0 : state->running;
  std::memcpy(state->hwaddr, hw.ifr_hwaddr.sa_data, sizeof state->hwaddr);
  state->addr = a;
  state->mask = m;
  return 0;
}

int GetInfo(const std::string& ifname, NetCardInfo* info) {
  LinkState link;
  int rc = GetLinkState(ifname, &link);
  if (rc != 0) return rc;
  const in_addr gw = DefaultGateway(ifname);

  // A missing configuration means DHCP; an unreadable one gives no record rather
  // than a wrong method.
  NetConf conf;
  if ((rc = conf.Load()) != 0) return rc;

  std::memset(info, 0, sizeof *info);
  info->blManual = conf.Interface(ifname).is_static ? 1 : 0;
  info->blActive = link.admin_up && link.running ? 1 : 0;
  std::memcpy(info->szIfname, ifname.c_str(), ifname.size() + 1);
  std::memcpy(info->abHwAddr, link.hwaddr, sizeof info->abHwAddr);
  std::memcpy(info->abIPv4Addr, &link.addr, 4);
  std::memcpy(info->abIPv4Netmask, &link.mask, 4);
  std::memcpy(info->abIPv4Gateway, &gw, 4);
  return 0;
}

int SetLinkUp(const std::string& ifname, bool up) {
  IoctlSocket s;
  ifreq ifr = MakeReq(ifname);
  int rc = s.Ioctl(SIOCGIFFLAGS, &ifr);
  if (rc != 0) return rc;
  if (!!(ifr.ifr_flags & IFF_UP) == up) return 0;
  ifr.ifr_flags = static_cast<short>(up ? ifr.ifr_flags | IFF_UP : ifr.ifr_flags & ~IFF_UP);
  return s.Ioctl(SIOCSIFFLAGS, &ifr);
}

int SetIPv4(const std::string& ifname, in_addr addr, in_addr mask, in_addr gw) {
  IoctlSocket s;
  ifreq ifr = MakeReq(ifname);
  SetSin(&ifr.ifr_addr, addr);
  int rc = s.Ioctl(SIOCSIFADDR, &ifr);
  if (rc != 0) return rc;
  ifr = MakeReq(ifname);
  SetSin(&ifr.ifr_netmask, mask);
  if ((rc = s.Ioctl(SIOCSIFNETMASK, &ifr)) != 0) return rc;
  if ((rc = DeleteDefaultRoutes(s, ifname)) != 0) return rc;
  if (gw.s_addr == INADDR_ANY) return 0;
  // The gateway must be reachable: the link must be up for the route to take.
  return DefaultRoute(s, ifname, SIOCADDRT, gw);
}

int ClearIPv4(const std::string& ifname) {
  IoctlSocket s;
  int rc = DeleteDefaultRoutes(s, ifname);
  if (rc != 0) return rc;
  // Setting 0.0.0.0 removes the primary address; a secondary one may take its place.
  for (int i = 0; i < 64; ++i) {
    ifreq ifr = MakeReq(ifname);
    rc = s.Ioctl(SIOCGIFADDR, &ifr);
    if (rc == -EADDRNOTAVAIL) return 0;
    if (rc != 0) return rc;
    ifr = MakeReq(ifname);
    SetSin(&ifr.ifr_addr, in_addr{INADDR_ANY});
    if ((rc = s.Ioctl(SIOCSIFADDR, &ifr)) != 0) return rc;
  }
  return -EBUSY;
}

}  // namespace kolvsys

extern "C" int KOLVNetIFGetInfoEx(const char* ifname, int flags, NetCardInfo* info) {
  if (!info || flags != 0 || !kolvsys::ValidIfname(ifname)) return kolvsys::ErrorResult(EINVAL);
  try {
    int rc = kolvsys::GetInfo(ifname, info);
    return rc == 0 ? 0 : kolvsys::ErrorResult(-rc);
  } catch (...) {
    return kolvsys::ErrorResult(ENOMEM);
  }
}
