// SPDX-License-Identifier: Apache-2.0
// KOLVNetIFGetInfoEx and the interface settings of the service calls and the DHCP
// lease, over rtnetlink (libmnl); the driver's link status through ethtool.
#include "netif.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/ethtool.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "netconf.h"
#include "rtnl.h"
#include "util.h"

namespace kolvsys {
namespace {

// Room for one request: a header, its family header and a few attributes.
constexpr size_t kRequestSize = 512;
// Room for a batch of a dump: the kernel fills at most 32 KiB at a time.
constexpr size_t kDumpSize = 32768;

using MnlSocket = std::unique_ptr<mnl_socket, decltype(&mnl_socket_close)>;

// One rtnetlink call, as netifd's system_rtnl_call: sends `nlh` and reads until the
// kernel's acknowledgement or the end of a dump, handing each answer to `cb`. 0, or
// the kernel's error as -errno.
int RtnlCall(nlmsghdr* nlh, mnl_cb_t cb = nullptr, void* data = nullptr) {
  MnlSocket nl(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC), mnl_socket_close);
  if (!nl) return -errno;
  if (mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) return -errno;
  // NLM_F_DUMP shares its bits with NLM_F_EXCL: a dump is a get (RTM_GET*: 2 mod 4).
  const bool dump = (nlh->nlmsg_type & 3) == 2 && (nlh->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
  if (dump) {
    // The kernel filters a dump by the request's fields where it can (4.20 on); the
    // callbacks filter again for older kernels.
    int on = 1;
    mnl_socket_setsockopt(nl.get(), NETLINK_GET_STRICT_CHK, &on, sizeof on);
  }
  nlh->nlmsg_flags |= NLM_F_REQUEST | (dump ? 0 : NLM_F_ACK);
  const unsigned seq = static_cast<unsigned>(time(nullptr));
  nlh->nlmsg_seq = seq;
  const unsigned portid = mnl_socket_get_portid(nl.get());
  if (mnl_socket_sendto(nl.get(), nlh, nlh->nlmsg_len) < 0) return -errno;
  auto buf = std::make_unique<char[]>(kDumpSize);
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(nl.get(), buf.get(), kDumpSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    errno = 0;
    const int rc = mnl_cb_run(buf.get(), static_cast<size_t>(n), seq, portid, cb, data);
    if (rc == MNL_CB_ERROR) return errno ? -errno : -EIO;
    if (rc == MNL_CB_STOP) return 0;
  }
}

// A request of `type` with its family header T, zeroed.
template <typename T>
T* PutRequest(char* buf, uint16_t type, uint16_t flags, nlmsghdr** nlh) {
  std::memset(buf, 0, kRequestSize);
  *nlh = mnl_nlmsg_put_header(buf);
  (*nlh)->nlmsg_type = type;
  (*nlh)->nlmsg_flags = flags;
  return static_cast<T*>(mnl_nlmsg_put_extra_header(*nlh, sizeof(T)));
}

// The attributes of a message after its family header T, indexed by type.
template <typename T, int kMax>
struct Attrs {
  const nlattr* at[kMax + 1] = {};
  explicit Attrs(const nlmsghdr* nlh) {
    mnl_attr_parse(
        nlh, sizeof(T),
        [](const nlattr* a, void* self) {
          const int type = mnl_attr_get_type(a);
          if (mnl_attr_type_valid(a, kMax) > 0) static_cast<Attrs*>(self)->at[type] = a;
          return MNL_CB_OK;
        },
        this);
  }
  // The attribute when it has at least `len` bytes, else null.
  const nlattr* Get(int type, size_t len) const {
    return at[type] && mnl_attr_get_payload_len(at[type]) >= len ? at[type] : nullptr;
  }
};

in_addr AttrAddr(const nlattr* a) {
  in_addr v{};
  std::memcpy(&v, mnl_attr_get_payload(a), sizeof v);
  return v;
}

struct Link {
  unsigned index = 0;
  unsigned flags = 0;
  uint8_t hwaddr[6] = {};
};

// RTM_GETLINK by name.
int GetLink(const std::string& ifname, Link* link) {
  if (!ValidIfname(ifname.c_str())) return -EINVAL;
  char buf[kRequestSize];
  nlmsghdr* nlh;
  ifinfomsg* ifi = PutRequest<ifinfomsg>(buf, RTM_GETLINK, 0, &nlh);
  ifi->ifi_family = AF_UNSPEC;
  mnl_attr_put_strz(nlh, IFLA_IFNAME, ifname.c_str());
  *link = Link{};
  return RtnlCall(
      nlh,
      [](const nlmsghdr* m, void* data) {
        if (m->nlmsg_type != RTM_NEWLINK) return MNL_CB_OK;
        auto* out = static_cast<Link*>(data);
        const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(m));
        out->index = static_cast<unsigned>(ifi->ifi_index);
        out->flags = ifi->ifi_flags;
        Attrs<ifinfomsg, IFLA_MAX> attrs(m);
        if (const nlattr* a = attrs.Get(IFLA_ADDRESS, 1))
          std::memcpy(out->hwaddr, mnl_attr_get_payload(a),
                      std::min<size_t>(mnl_attr_get_payload_len(a), sizeof out->hwaddr));
        return MNL_CB_OK;
      },
      link);
}

// The interface index of a valid name, or -ENODEV.
int IfIndex(const std::string& ifname, unsigned* index) {
  if (!ValidIfname(ifname.c_str())) return -EINVAL;
  errno = 0;
  *index = if_nametoindex(ifname.c_str());
  if (*index != 0) return 0;
  return errno && errno != ENXIO ? -errno : -ENODEV;
}

struct Address {
  IPv4Address a;
  bool primary_label = false;  // labelled with the interface's own name (no alias)
  std::string label;           // IFA_LABEL, empty when none
};

struct AddrDump {
  unsigned index;
  const std::string* ifname;
  std::vector<Address>* out;
};

// RTM_GETADDR dump of the interface's IPv4 addresses.
int DumpAddresses(unsigned index, const std::string& ifname, std::vector<Address>* out) {
  char buf[kRequestSize];
  nlmsghdr* nlh;
  ifaddrmsg* ifa = PutRequest<ifaddrmsg>(buf, RTM_GETADDR, NLM_F_DUMP, &nlh);
  ifa->ifa_family = AF_INET;
  ifa->ifa_index = index;
  out->clear();
  AddrDump dump{index, &ifname, out};
  return RtnlCall(
      nlh,
      [](const nlmsghdr* m, void* data) {
        const auto* d = static_cast<AddrDump*>(data);
        const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(m));
        if (m->nlmsg_type != RTM_NEWADDR || ifa->ifa_family != AF_INET ||
            ifa->ifa_index != d->index)
          return MNL_CB_OK;
        Attrs<ifaddrmsg, IFA_MAX> attrs(m);
        const nlattr* local = attrs.Get(IFA_LOCAL, 4);
        if (!local) local = attrs.Get(IFA_ADDRESS, 4);
        if (!local) return MNL_CB_OK;
        Address a;
        a.a.addr = AttrAddr(local);
        a.a.prefix = ifa->ifa_prefixlen;
        const nlattr* label = attrs.Get(IFA_LABEL, 1);
        if (label) a.label = mnl_attr_get_str(label);
        a.primary_label = !label || *d->ifname == a.label;
        d->out->push_back(a);
        return MNL_CB_OK;
      },
      &dump);
}

in_addr PrefixMask(int prefix) {
  return in_addr{htonl(prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix))};
}

// The prefix length of a netmask, or -1 when it is not one.
int MaskPrefix(in_addr mask) {
  const uint32_t m = ntohl(mask.s_addr);
  const int prefix = __builtin_popcount(m);
  return PrefixMask(prefix).s_addr == mask.s_addr ? prefix : -1;
}

// RTM_NEWADDR (with the broadcast address, as `ip addr add .. broadcast +`, and `label`
// when not empty) or RTM_DELADDR of addr/prefix.
int ChangeAddress(uint16_t type, unsigned index, in_addr addr, int prefix,
                  const std::string& label = "") {
  char buf[kRequestSize];
  nlmsghdr* nlh;
  const uint16_t flags = type == RTM_NEWADDR ? NLM_F_CREATE | NLM_F_EXCL : 0;
  ifaddrmsg* ifa = PutRequest<ifaddrmsg>(buf, type, flags, &nlh);
  ifa->ifa_family = AF_INET;
  ifa->ifa_prefixlen = static_cast<uint8_t>(prefix);
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  ifa->ifa_index = index;
  mnl_attr_put(nlh, IFA_LOCAL, sizeof addr, &addr);
  mnl_attr_put(nlh, IFA_ADDRESS, sizeof addr, &addr);
  if (type == RTM_NEWADDR && prefix < 31) {
    const in_addr brd{addr.s_addr | ~PrefixMask(prefix).s_addr};
    mnl_attr_put(nlh, IFA_BROADCAST, sizeof brd, &brd);
  }
  if (type == RTM_NEWADDR && !label.empty() && label.size() < IFNAMSIZ)
    mnl_attr_put_strz(nlh, IFA_LABEL, label.c_str());
  return RtnlCall(nlh);
}

// Removes the addresses of a dump, last first: secondary addresses go before their
// primary one, which would take them along. One gone meanwhile is fine.
int DeleteAddresses(unsigned index, const std::vector<Address>& addrs) {
  for (auto a = addrs.rbegin(); a != addrs.rend(); ++a) {
    const int rc = ChangeAddress(RTM_DELADDR, index, a->a.addr, a->a.prefix);
    if (rc != 0 && rc != -EADDRNOTAVAIL) return rc;
  }
  return 0;
}

// Makes addr/prefix the interface's only address unless `addrs`, its addresses, have
// it; *replaced tells that the old ones went.
int ReplaceAddress(unsigned index, const std::vector<Address>& addrs, in_addr addr, int prefix,
                   bool* replaced) {
  *replaced = false;
  for (const Address& a : addrs)
    if (a.a.addr.s_addr == addr.s_addr && a.a.prefix == prefix) return 0;
  *replaced = true;
  const int rc = DeleteAddresses(index, addrs);
  return rc != 0 ? rc : ChangeAddress(RTM_NEWADDR, index, addr, prefix);
}

// A unicast route of the main table through one interface.
struct Route {
  in_addr dst{};  // with dst_len 0: a default route
  uint8_t dst_len = 0;
  in_addr gw{};  // 0.0.0.0: a route without a gateway
  uint32_t metric = 0;
  uint8_t protocol = RTPROT_BOOT;  // as ip(8) and the route ioctl add them
  uint8_t scope = RT_SCOPE_UNIVERSE;
};

// The same destination, gateway and metric: the kernel would call them the same route.
bool SameRoute(const Route& a, const Route& b) {
  return a.dst.s_addr == b.dst.s_addr && a.dst_len == b.dst_len && a.gw.s_addr == b.gw.s_addr &&
         a.metric == b.metric;
}

bool HasRoute(const std::vector<Route>& routes, const Route& r) {
  for (const Route& o : routes)
    if (SameRoute(o, r)) return true;
  return false;
}

struct RouteDump {
  unsigned index;
  std::vector<Route>* out;
};

// RTM_GETROUTE dump of the interface's unicast routes in the main table.
int DumpRoutes(unsigned index, std::vector<Route>* out) {
  char buf[kRequestSize];
  nlmsghdr* nlh;
  rtmsg* rtm = PutRequest<rtmsg>(buf, RTM_GETROUTE, NLM_F_DUMP, &nlh);
  rtm->rtm_family = AF_INET;
  rtm->rtm_table = RT_TABLE_MAIN;
  rtm->rtm_type = RTN_UNICAST;
  mnl_attr_put_u32(nlh, RTA_OIF, index);
  out->clear();
  RouteDump dump{index, out};
  return RtnlCall(
      nlh,
      [](const nlmsghdr* m, void* data) {
        const auto* d = static_cast<RouteDump*>(data);
        const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(m));
        if (m->nlmsg_type != RTM_NEWROUTE || rtm->rtm_family != AF_INET ||
            rtm->rtm_type != RTN_UNICAST)
          return MNL_CB_OK;
        Attrs<rtmsg, RTA_MAX> attrs(m);
        const nlattr* table = attrs.Get(RTA_TABLE, 4);
        const nlattr* oif = attrs.Get(RTA_OIF, 4);
        if ((table ? mnl_attr_get_u32(table) : rtm->rtm_table) != RT_TABLE_MAIN || !oif ||
            mnl_attr_get_u32(oif) != d->index)
          return MNL_CB_OK;
        Route r;
        r.dst_len = rtm->rtm_dst_len;
        r.protocol = rtm->rtm_protocol;
        r.scope = rtm->rtm_scope;
        if (const nlattr* dst = attrs.Get(RTA_DST, 4)) r.dst = AttrAddr(dst);
        if (const nlattr* gw = attrs.Get(RTA_GATEWAY, 4)) r.gw = AttrAddr(gw);
        if (const nlattr* prio = attrs.Get(RTA_PRIORITY, 4)) r.metric = mnl_attr_get_u32(prio);
        d->out->push_back(r);
        return MNL_CB_OK;
      },
      &dump);
}

// The interface's default routes in the main table.
int DumpDefaultRoutes(unsigned index, std::vector<Route>* out) {
  const int rc = DumpRoutes(index, out);
  std::erase_if(*out, [](const Route& r) { return r.dst_len != 0; });
  return rc;
}

// RTM_NEWROUTE (ahead of routes of the same destination and metric) or RTM_DELROUTE.
int ChangeRoute(uint16_t type, unsigned index, const Route& r) {
  char buf[kRequestSize];
  nlmsghdr* nlh;
  rtmsg* rtm = PutRequest<rtmsg>(buf, type, type == RTM_NEWROUTE ? NLM_F_CREATE : 0, &nlh);
  rtm->rtm_family = AF_INET;
  rtm->rtm_table = RT_TABLE_MAIN;
  rtm->rtm_dst_len = r.dst_len;
  rtm->rtm_protocol = r.protocol;
  if (type == RTM_NEWROUTE) {
    rtm->rtm_scope = r.scope;
    rtm->rtm_type = RTN_UNICAST;
  } else {
    rtm->rtm_scope = RT_SCOPE_NOWHERE;  // any
  }
  mnl_attr_put_u32(nlh, RTA_OIF, index);
  if (r.dst_len != 0) mnl_attr_put(nlh, RTA_DST, sizeof r.dst, &r.dst);
  if (r.gw.s_addr != INADDR_ANY) mnl_attr_put(nlh, RTA_GATEWAY, sizeof r.gw, &r.gw);
  if (type == RTM_NEWROUTE || r.metric != 0) mnl_attr_put_u32(nlh, RTA_PRIORITY, r.metric);
  return RtnlCall(nlh);
}

int SetDefaultRoutes(unsigned index, const std::vector<in_addr>& gateways) {
  std::vector<Route> old;
  int rc = DumpDefaultRoutes(index, &old);
  if (rc != 0) return rc;
  // Asked for, and there already.
  const auto wanted = [&gateways](const Route& r) {
    return r.gw.s_addr != INADDR_ANY && r.metric < gateways.size() &&
           gateways[r.metric].s_addr == r.gw.s_addr;
  };
  int first = 0;
  for (size_t i = 0; i < gateways.size(); ++i) {
    Route r;
    r.gw = gateways[i];
    r.metric = static_cast<uint32_t>(i);
    bool there = false;
    for (const Route& o : old)
      there = there || (o.metric == r.metric && o.gw.s_addr == r.gw.s_addr);
    if (there) continue;
    rc = r.gw.s_addr == INADDR_ANY ? -EINVAL : ChangeRoute(RTM_NEWROUTE, index, r);
    if (rc != 0 && rc != -EEXIST && first == 0) first = rc;
  }
  for (const Route& r : old) {
    if (wanted(r)) continue;
    rc = ChangeRoute(RTM_DELROUTE, index, r);
    if (rc != 0 && rc != -ESRCH && first == 0) first = rc;
  }
  return first;
}

std::string Dotted(in_addr a) {
  char buf[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &a, buf, sizeof buf);
}

// The on-link host route through which a router outside the lease's subnet is reached.
Route HostRoute(in_addr router) {
  Route r;
  r.dst = router;
  r.dst_len = 32;
  r.protocol = RTPROT_DHCP;
  r.scope = RT_SCOPE_LINK;
  return r;
}

// A route that the lease's changes own: a default route, or a host route of a lease.
bool LeaseOwned(const Route& r) {
  return r.dst_len == 0 || (r.dst_len == 32 && r.protocol == RTPROT_DHCP &&
                            r.scope == RT_SCOPE_LINK && r.gw.s_addr == INADDR_ANY);
}

std::string RouteText(const Route& r) {
  return r.dst_len == 0 ? "the default route via " + Dotted(r.gw)
                        : "the host route to " + Dotted(r.dst);
}

// What a lease changed so far.
struct LeaseChanges {
  bool addresses = false;     // the old addresses went
  std::vector<Route> routes;  // routes added
};

int Failed(int rc, const std::string& what, std::string* failed) {
  *failed = what;
  return rc;
}

int ApplyLease(unsigned index, in_addr addr, int prefix, const std::vector<in_addr>& routers,
               const std::vector<Address>& old_addrs, LeaseChanges* done, std::string* failed) {
  int rc = ReplaceAddress(index, old_addrs, addr, prefix, &done->addresses);
  if (rc != 0)
    return Failed(rc, "set the address " + Dotted(addr) + "/" + std::to_string(prefix), failed);
  // The routes now: those of old addresses went with them.
  std::vector<Route> now;
  if ((rc = DumpRoutes(index, &now)) != 0) return Failed(rc, "read the routes", failed);
  const uint32_t mask = PrefixMask(prefix).s_addr;
  std::vector<Route> wanted;
  for (const in_addr& r : routers)
    if (((r.s_addr ^ addr.s_addr) & mask) != 0 && !HasRoute(wanted, HostRoute(r)))
      wanted.push_back(HostRoute(r));
  for (size_t i = 0; i < routers.size(); ++i) {
    Route r;
    r.gw = routers[i];
    r.metric = static_cast<uint32_t>(i);
    wanted.push_back(r);
  }
  for (const Route& r : wanted) {
    if (HasRoute(now, r)) continue;
    rc = ChangeRoute(RTM_NEWROUTE, index, r);
    if (rc == -EEXIST) continue;
    if (rc != 0) return Failed(rc, "add " + RouteText(r), failed);
    done->routes.push_back(r);
  }
  for (const Route& r : now) {
    if (!LeaseOwned(r) || HasRoute(wanted, r)) continue;
    rc = ChangeRoute(RTM_DELROUTE, index, r);
    if (rc != 0 && rc != -ESRCH) return Failed(rc, "remove " + RouteText(r), failed);
  }
  return 0;
}

// Puts back the addresses and routes of before a lease that failed. 0 or the first error.
int UndoLease(unsigned index, const std::string& ifname, const std::vector<Address>& old_addrs,
              const std::vector<Route>& old_routes, const LeaseChanges& done) {
  int first = 0;
  const auto note = [&first](int rc, int fine) {
    if (rc != 0 && rc != fine && first == 0) first = rc;
  };
  for (auto r = done.routes.rbegin(); r != done.routes.rend(); ++r)
    note(ChangeRoute(RTM_DELROUTE, index, *r), -ESRCH);
  if (done.addresses) {
    std::vector<Address> now;
    int rc = DumpAddresses(index, ifname, &now);
    note(rc == 0 ? DeleteAddresses(index, now) : rc, 0);
    for (const Address& a : old_addrs)
      note(ChangeAddress(RTM_NEWADDR, index, a.a.addr, a.a.prefix, a.label), -EEXIST);
  }
  // Routes the kernel took along with the addresses or the lease removed; those without
  // a gateway first, which the others may need. The kernel makes its own again.
  std::vector<Route> now;
  const int rc = DumpRoutes(index, &now);
  note(rc, 0);
  for (const bool via_gateway : {false, true})
    for (const Route& r : old_routes)
      if (rc == 0 && (r.gw.s_addr != INADDR_ANY) == via_gateway && r.protocol != RTPROT_KERNEL &&
          !HasRoute(now, r))
        note(ChangeRoute(RTM_NEWROUTE, index, r), -EEXIST);
  return first;
}

}  // namespace

int RtnlRequest(nlmsghdr* nlh, mnl_cb_t cb, void* data) { return RtnlCall(nlh, cb, data); }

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
  unsigned index;
  std::vector<Route> routes;
  if (IfIndex(ifname, &index) != 0 || DumpDefaultRoutes(index, &routes) != 0) return {INADDR_ANY};
  for (const Route& r : routes)
    if (r.gw.s_addr != INADDR_ANY) return r.gw;
  return {INADDR_ANY};
}

namespace {

// The driver's link status through `sock` (AF_INET datagram); where it has none, the
// kernel's operational state.
bool ReadCarrier(int sock, const std::string& ifname, bool running) {
  ethtool_value value{};
  value.cmd = ETHTOOL_GLINK;
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, ifname.c_str(), ifname.size() + 1);
  ifr.ifr_data = reinterpret_cast<char*>(&value);
  if (sock >= 0 && ioctl(sock, SIOCETHTOOL, &ifr) == 0) return value.data != 0;
  return running;
}

// The link state without the carrier, and the interface's index.
int ReadLinkState(const std::string& ifname, LinkState* state, unsigned* index) {
  Link link;
  int rc = GetLink(ifname, &link);
  if (rc != 0) return rc;
  std::vector<Address> addrs;
  if ((rc = DumpAddresses(link.index, ifname, &addrs)) != 0) return rc;

  *state = LinkState{};
  *index = link.index;
  state->admin_up = link.flags & IFF_UP;
  state->running = link.flags & IFF_RUNNING;
  state->carrier = state->running;
  std::memcpy(state->hwaddr, link.hwaddr, sizeof state->hwaddr);
  // The primary address: the first one under the interface's own label.
  for (const Address& a : addrs) {
    if (!a.primary_label) continue;
    state->addr = a.a.addr;
    state->mask = PrefixMask(a.a.prefix);
    break;
  }
  return 0;
}

// The process's view of the kernel for the status calls: each interface's link state
// and gateway as last read, dropped whole when any rtnetlink event of links, IPv4
// addresses or routes is queued on `events` (or the queue overflowed). The socket
// subscribes before anything is read, and the kernel queues an event before the call
// that made the change returns, so the next lookup after a change reads anew.
struct LinkView {
  struct Entry {
    LinkState link;
    in_addr gateway{};
  };
  std::mutex mu;
  UniqueFd events;
  UniqueFd ethtool;
  std::map<std::string, Entry> entries;
};

LinkView& TheLinkView() {
  static LinkView* view = [] {
    auto* v = new LinkView;  // never destroyed: calls may come during exit
    pthread_atfork([] { TheLinkView().mu.lock(); }, [] { TheLinkView().mu.unlock(); },
                   [] {
                     // The child's sockets would be its parent's: it starts anew.
                     LinkView& c = TheLinkView();
                     c.events.reset();
                     c.ethtool.reset();
                     c.entries.clear();
                     c.mu.unlock();
                   });
    return v;
  }();
  return *view;
}

// Opens the event socket when needed and drops the view when events are queued.
void RefreshLinkView(LinkView& v) {
  if (!v.events.valid()) {
    v.entries.clear();
    UniqueFd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
    if (!fd.valid() || bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      return;  // no view: every lookup reads the kernel
    v.events = std::move(fd);
    return;
  }
  char buf[64];  // what an event says does not matter: MSG_TRUNC drops the rest
  for (;;) {
    const ssize_t n = recv(v.events.get(), buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC);
    if (n >= 0 || errno == ENOBUFS) {
      v.entries.clear();
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      v.events.reset();  // unusable: opened again next time
      v.entries.clear();
    }
    return;
  }
}

}  // namespace

int GetLinkState(const std::string& ifname, LinkState* state) {
  unsigned index;
  const int rc = ReadLinkState(ifname, state, &index);
  if (rc != 0) return rc;
  UniqueFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  state->carrier = ReadCarrier(s.get(), ifname, state->running);
  return 0;
}

int GetLinkStatus(const std::string& ifname, LinkState* state, in_addr* gateway) {
  if (!ValidIfname(ifname.c_str())) return -EINVAL;
  LinkView& v = TheLinkView();
  std::lock_guard<std::mutex> lock(v.mu);
  RefreshLinkView(v);
  LinkView::Entry e;
  if (auto it = v.entries.find(ifname); it != v.entries.end()) {
    e = it->second;
  } else {
    unsigned index;
    const int rc = ReadLinkState(ifname, &e.link, &index);
    if (rc != 0) return rc;
    std::vector<Route> routes;
    if (DumpDefaultRoutes(index, &routes) == 0)
      for (const Route& r : routes)
        if (r.gw.s_addr != INADDR_ANY) {
          e.gateway = r.gw;
          break;
        }
    if (v.events.valid()) v.entries.emplace(ifname, e);
  }
  *state = e.link;
  *gateway = e.gateway;
  if (!v.ethtool.valid()) v.ethtool.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  state->carrier = ReadCarrier(v.ethtool.get(), ifname, state->running);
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
  if (!ValidIfname(ifname.c_str())) return -EINVAL;
  char buf[kRequestSize];
  nlmsghdr* nlh;
  ifinfomsg* ifi = PutRequest<ifinfomsg>(buf, RTM_NEWLINK, 0, &nlh);
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_change = IFF_UP;
  ifi->ifi_flags = up ? IFF_UP : 0;
  mnl_attr_put_strz(nlh, IFLA_IFNAME, ifname.c_str());
  return RtnlCall(nlh);
}

int SetHwAddr(const std::string& ifname, const uint8_t mac[6]) {
  if (!ValidIfname(ifname.c_str())) return -EINVAL;
  char buf[kRequestSize];
  nlmsghdr* nlh;
  ifinfomsg* ifi = PutRequest<ifinfomsg>(buf, RTM_NEWLINK, 0, &nlh);
  ifi->ifi_family = AF_UNSPEC;
  mnl_attr_put_strz(nlh, IFLA_IFNAME, ifname.c_str());
  mnl_attr_put(nlh, IFLA_ADDRESS, 6, mac);
  return RtnlCall(nlh);
}

std::string MacColon(const uint8_t mac[6]) {
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
                mac[4], mac[5]);
  return buf;
}

std::string MacHex(const uint8_t mac[6]) {
  char buf[13];
  std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x%02x%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                mac[5]);
  return buf;
}

int GetIPv4Addresses(const std::string& ifname, std::vector<IPv4Address>* out) {
  unsigned index;
  int rc = IfIndex(ifname, &index);
  std::vector<Address> addrs;
  if (rc != 0 || (rc = DumpAddresses(index, ifname, &addrs)) != 0) return rc;
  out->clear();
  for (const Address& a : addrs) out->push_back(a.a);
  return 0;
}

int ReplaceIPv4(const std::string& ifname, in_addr addr, int prefix) {
  if (prefix < 0 || prefix > 32 || addr.s_addr == INADDR_ANY) return -EINVAL;
  unsigned index;
  int rc = IfIndex(ifname, &index);
  std::vector<Address> addrs;
  bool replaced;
  if (rc != 0 || (rc = DumpAddresses(index, ifname, &addrs)) != 0) return rc;
  return ReplaceAddress(index, addrs, addr, prefix, &replaced);
}

int SetDefaultRoutes(const std::string& ifname, const std::vector<in_addr>& gateways) {
  unsigned index;
  int rc = IfIndex(ifname, &index);
  return rc != 0 ? rc : SetDefaultRoutes(index, gateways);
}

int SetLeaseIPv4(const std::string& ifname, in_addr addr, int prefix,
                 const std::vector<in_addr>& routers, LeaseFailure* failed) {
  *failed = LeaseFailure{};
  if (prefix < 1 || prefix > 32 || addr.s_addr == INADDR_ANY) return -EINVAL;
  for (const in_addr& r : routers)
    if (r.s_addr == INADDR_ANY) return -EINVAL;
  unsigned index;
  int rc = IfIndex(ifname, &index);
  std::vector<Address> old_addrs;
  std::vector<Route> old_routes;
  if (rc != 0 || (rc = DumpAddresses(index, ifname, &old_addrs)) != 0 ||
      (rc = DumpRoutes(index, &old_routes)) != 0)
    return Failed(rc, "read the interface", &failed->step);
  LeaseChanges done;
  rc = ApplyLease(index, addr, prefix, routers, old_addrs, &done, &failed->step);
  if (rc != 0) failed->undo = UndoLease(index, ifname, old_addrs, old_routes, done);
  return rc;
}

int SetIPv4(const std::string& ifname, in_addr addr, in_addr mask, in_addr gw) {
  const int prefix = MaskPrefix(mask);
  if (prefix < 0 || addr.s_addr == INADDR_ANY) return -EINVAL;
  unsigned index;
  int rc = IfIndex(ifname, &index);
  std::vector<Address> addrs;
  if (rc != 0 || (rc = DumpAddresses(index, ifname, &addrs)) != 0) return rc;
  // The primary address is replaced; secondary ones of other subnets stay.
  const Address* primary = nullptr;
  for (const Address& a : addrs)
    if (a.primary_label) {
      primary = &a;
      break;
    }
  if (!primary || primary->a.addr.s_addr != addr.s_addr || primary->a.prefix != prefix) {
    if (primary && (rc = DeleteAddresses(index, {*primary})) != 0) return rc;
    rc = ChangeAddress(RTM_NEWADDR, index, addr, prefix);
    if (rc != 0 && rc != -EEXIST) return rc;  // EEXIST: a secondary one promoted
  }
  // The gateway must be reachable: the link must be up for the route to take.
  return SetDefaultRoutes(
      index, gw.s_addr == INADDR_ANY ? std::vector<in_addr>{} : std::vector<in_addr>{gw});
}

int ClearIPv4(const std::string& ifname) {
  unsigned index;
  int rc = IfIndex(ifname, &index);
  std::vector<Route> routes;
  if (rc != 0 || (rc = SetDefaultRoutes(index, {})) != 0 || (rc = DumpRoutes(index, &routes)) != 0)
    return rc;
  for (const Route& r : routes)
    if (LeaseOwned(r) && (rc = ChangeRoute(RTM_DELROUTE, index, r)) != 0 && rc != -ESRCH) return rc;
  std::vector<Address> addrs;
  if ((rc = DumpAddresses(index, ifname, &addrs)) != 0) return rc;
  return DeleteAddresses(index, addrs);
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
