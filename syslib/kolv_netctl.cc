// SPDX-License-Identifier: Apache-2.0
// kolv-netctl: the interfaces' configuration from the command line: the appliance's
// boot, the switch watcher, and the emulator's view of the state. Errors go to stderr
// (and syslog).
#include <arpa/inet.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "boot.h"
#include "ipv6.h"
#include "kolv_sys.h"
#include "kolv_sys_status.h"
#include "kolv_version.h"
#include "kvfile.h"
#include "lease.h"
#include "netconf.h"
#include "netif.h"
#include "services.h"
#include "switch_watch.h"
#include "util.h"

namespace {

int Usage(FILE* out) {
  std::fputs(
      "usage: kolv-netctl boot        at power-on: each interface's stored MAC (clone or factory)\n"
      "                               with the link down, then its configuration; statics first\n"
      "       kolv-netctl up IF       apply IF's configuration (static address or DHCP client)\n"
      "       kolv-netctl down IF     stop IF's switch watcher and DHCP client, clear its\n"
      "                               address, link down\n"
      "       kolv-netctl info IF     print IF's record\n"
      "       kolv-netctl status IF   print IF's live state and lease\n"
      "       kolv-netctl clone IF    print IF's clone key, whether it is stored, its value and\n"
      "                               the factory MAC, as the MAC clone module finds them\n"
      "       kolv-netctl switch IF   print IF's last watched MAC switch (exit status 1: none)\n"
      "       kolv-netctl watch IF    wait for a lease after a MAC switch of IF, else revert it\n"
      "                               (the library starts it)\n"
      "       kolv-netctl get FILE KEY  print KEY's value in the key-value file FILE, escapes\n"
      "                               decoded (exit status 1: not stored, 3: not readable)\n"
      "       kolv-netctl probe IF MAC  DHCP probe on IF as MAC (12 hex digits or a:b:c:d:e:f)\n"
      "       kolv-netctl lease IF EVENT  apply udhcpc's EVENT and the lease in its environment\n"
      "                               (ip, mask, router, dns, lease, serverid): the event script\n"
      "       kolv-netctl lease6 IF REASON  apply dhclient's DHCPv6 event REASON (BOUND6, ...)\n"
      "                               and the lease in its environment: the event script\n"
      "       kolv-netctl ipv6 IF     print IF's IPv6 state: link-local address, addresses,\n"
      "                               default router, DUID, the DHCPv6 lease\n"
      "       kolv-netctl --version   print the version\n"
      "       kolv-netctl --help      show this help\n"
      "The network configuration is /etc/kolvnet.conf.\n",
      out);
  return out == stdout ? 0 : 2;
}

// `get FILE KEY`: KEY's value as ORVACFileGetKeyValue reads it, and a newline. The
// buffer is a byte longer than the file, so nothing is cut (a file that grew meanwhile
// is read again); a key that is not stored leaves it untouched, without a NUL.
int GetKey(int argc, char** argv) {
  if (argc != 4) return Usage(stderr);
  const char* path = argv[2];
  const char* key = argv[3];
  std::vector<char> value;
  size_t len;
  do {
    struct stat st {};
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
      std::fprintf(stderr, "kolv-netctl: %s: not a file\n", path);
      return 3;
    }
    value.assign(static_cast<size_t>(st.st_size) + 1, '\1');
    if (ORVACFileGetKeyValue(path, key, value.data(), value.size(), 0) != 0) {
      if (errno == EINVAL) {
        std::fprintf(stderr, "kolv-netctl: not a key: %s\n", key);
        return 2;
      }
      std::fprintf(stderr, "kolv-netctl: %s: %s\n", path, std::strerror(errno));
      return 3;
    }
    const void* nul = std::memchr(value.data(), '\0', value.size());
    if (!nul) return 1;
    len = static_cast<size_t>(static_cast<const char*>(nul) - value.data());
  } while (len + 1 == value.size());
  value[len] = '\n';
  if (std::fwrite(value.data(), 1, len + 1, stdout) != len + 1 || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "kolv-netctl: cannot write the value: %s\n", std::strerror(errno));
    return 3;
  }
  return 0;
}

bool ParseMac(const char* text, uint8_t mac[6]) {
  std::string hex;
  for (const char* p = text; *p; ++p)
    if (*p != ':') hex += *p;
  if (hex.size() != 12 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return false;
  for (int i = 0; i < 6; ++i)
    mac[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return true;
}

std::string Dotted(const uint8_t* a) {
  char buf[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, a, buf, sizeof buf);
}

void PrintRecord(const NetCardInfo& info) {
  const uint8_t* m = info.abHwAddr;
  std::printf(
      "ifname=%s\nmanual=%d\nactive=%d\nhwaddr=%02x:%02x:%02x:%02x:%02x:%02x\n"
      "ipaddr=%s\nnetmask=%s\ngateway=%s\n",
      info.szIfname, info.blManual, info.blActive, m[0], m[1], m[2], m[3], m[4], m[5],
      Dotted(info.abIPv4Addr).c_str(), Dotted(info.abIPv4Netmask).c_str(),
      Dotted(info.abIPv4Gateway).c_str());
}

void PrintStatus(const KOLVNetIFStatus& st) {
  const uint8_t* m = st.abHwAddr;
  std::printf(
      "ifname=%s\nrole=%s\nproto=%s\nup=%d\ncarrier=%d\nhwaddr=%02x:%02x:%02x:%02x:%02x:%02x\n"
      "ipaddr=%s/%u\ngateway=%s\n",
      st.szIfname, st.iRole == KOLV_NETIF_ROLE_WAN ? "wan" : "lan",
      st.iProto == KOLV_NETIF_PROTO_DHCP     ? "dhcp"
      : st.iProto == KOLV_NETIF_PROTO_STATIC ? "static"
                                             : "other",
      st.blAdminUp, st.blCarrier, m[0], m[1], m[2], m[3], m[4], m[5], Dotted(st.abIPv4Addr).c_str(),
      st.bIPv4Prefix, Dotted(st.abIPv4Gateway).c_str());
  if (st.blLease)
    std::printf("lease=%s server=%s seconds=%u obtained=%lld expires=%lld\n",
                Dotted(st.abLeaseAddr).c_str(), Dotted(st.abLeaseServer).c_str(), st.dwLeaseSeconds,
                static_cast<long long>(st.llLeaseObtained),
                static_cast<long long>(st.llLeaseExpires));
  else
    std::printf("lease=none\n");
}

// A value on one line: control bytes, '"' and '\\' escaped as in the key-value file.
std::string OneLine(const std::string& value) {
  const std::string q = kolvsys::KvQuote(value);
  return q.substr(1, q.size() - 2);
}

// `clone IF`: the clone setting and factory MAC through KOLVNetIFGetClone.
int PrintClone(const char* ifname) {
  KOLVNetIFClone c;
  if (KOLVNetIFGetClone(ifname, 0, &c) != 0) {
    std::fprintf(stderr, "kolv-netctl: %s: cannot read the clone setting: %s\n", ifname,
                 std::strerror(errno));
    return 1;
  }
  std::printf("key=%s\nstored=%d\nvalue=%s\nfactory=%s\n", c.szKey, c.blStored ? 1 : 0,
              OneLine(c.szValue).c_str(), c.szFactoryMac);
  return 0;
}

// `switch IF`: the last watched switch through KOLVNetIFGetSwitch.
int PrintSwitch(const char* ifname) {
  KOLVNetIFSwitch sw;
  if (KOLVNetIFGetSwitch(ifname, 0, &sw) != 0) {
    if (errno == ENOENT) {
      std::printf("no switch\n");
      return 1;
    }
    std::fprintf(stderr, "kolv-netctl: %s: cannot read the switch record: %s\n", ifname,
                 std::strerror(errno));
    return 2;
  }
  const char* result = sw.iResult == KOLV_SWITCH_BOUND      ? "bound"
                       : sw.iResult == KOLV_SWITCH_REVERTED ? "reverted"
                                                            : "watching";
  std::printf("result=%s\nfrom=%s\nto=%s\nstarted=%lld\ndeadline=%lld\nended=%lld\nreason=%s\n",
              result, kolvsys::MacColon(sw.abFrom).c_str(), kolvsys::MacColon(sw.abTo).c_str(),
              static_cast<long long>(sw.llStarted), static_cast<long long>(sw.llDeadline),
              static_cast<long long>(sw.llEnded), OneLine(sw.szReason).c_str());
  return 0;
}

// How a lease parser reads the environment: a variable's value, null when it is not set.
using EnvGet = std::function<const char*(const char*)>;

// An event script's call `CMD IF EVENT`: the lease that `parse` reads from the
// environment (getenv), else exit status 2 and one line naming the variable; the run
// folder $KOLVSYS_RUN_DIR, else the configured one; then `handle` in it. Its lines go
// to syslog, and errors once to stderr (LeaseReport).
int ScriptEvent(const char* cmd, const char* ifname, const std::string& event,
                const std::function<std::string(const EnvGet&)>& parse,
                const std::function<int(const std::string& run_dir)>& handle) {
  openlog("kolv-netctl", LOG_PID, LOG_DAEMON);  // its lines reach stderr once (LeaseReport)
  const std::string bad = parse([](const char* name) { return std::getenv(name); });
  if (!bad.empty()) {
    kolvsys::LeaseReport(LOG_ERR, "%s %s %s: %s", cmd, event.c_str(), ifname, bad.c_str());
    return 2;
  }
  std::string run_dir;
  if (const char* dir = std::getenv("KOLVSYS_RUN_DIR"); dir && *dir) {
    run_dir = dir;
  } else {
    kolvsys::NetConf conf;
    if (int rc = conf.Load(); rc != 0) {
      kolvsys::LeaseReport(LOG_ERR, "%s %s %s: cannot read %s: %s", cmd, event.c_str(), ifname,
                           kolvsys::kNetConfPath, std::strerror(-rc));
      return 1;
    }
    run_dir = conf.RunDir();
  }
  return handle(run_dir) == 0 ? 0 : 1;
}

// udhcpc's event: a lease with bound and renew.
int LeaseEvent(const char* ifname, const std::string& event) {
  kolvsys::Lease lease;
  return ScriptEvent(
      "lease", ifname, event,
      [&](const EnvGet& get) {
        return event == "bound" || event == "renew" ? kolvsys::ParseLease(get, &lease)
                                                    : std::string();
      },
      [&](const std::string& run_dir) {
        return kolvsys::HandleLeaseEvent(ifname, event, lease, run_dir);
      });
}

// dhclient's DHCPv6 event.
int Lease6Event(const char* ifname, const std::string& reason) {
  kolvsys::Lease6 lease;
  return ScriptEvent(
      "lease6", ifname, reason,
      [&](const EnvGet& get) { return kolvsys::ParseLease6(get, reason, &lease); },
      [&](const std::string& run_dir) {
        return kolvsys::HandleLease6Event(ifname, reason, lease, run_dir);
      });
}

// `ipv6 IF`: key=value lines; `address=` once per address ("ADDR/LEN valid=S
// preferred=S", "forever" for no end), the lease's keys from its record.
int PrintIpv6(const char* ifname) {
  NetCardInfo info;
  std::vector<kolvsys::IPv6Address> addrs;
  if (KOLVNetIFGetInfoEx(ifname, 0, &info) != 0 || kolvsys::GetIPv6Addresses(ifname, &addrs) != 0) {
    std::fprintf(stderr, "kolv-netctl: %s: %s\n", ifname, std::strerror(errno));
    return 1;
  }
  std::string link_local;
  for (const auto& a : addrs)
    if (a.link_local && link_local.empty()) link_local = kolvsys::Ipv6Text(a.address);
  const auto life = [](uint32_t s) {
    return s == 0xffffffff ? std::string("forever") : std::to_string(s);
  };
  std::printf("link_local=%s\n", link_local.c_str());
  for (const auto& a : addrs)
    if (!a.link_local)
      std::printf("address=%s/%d valid=%s preferred=%s\n", kolvsys::Ipv6Text(a.address).c_str(),
                  a.prefix, life(a.valid_s).c_str(), life(a.preferred_s).c_str());
  in6_addr router;
  const std::string router_text =
      kolvsys::GetIPv6DefaultRouter(ifname, &router) == 0 ? kolvsys::Ipv6Text(router) : "";
  std::printf("default_router=%s\n", router_text.c_str());
  std::printf("duid=%s\n", kolvsys::DuidText(kolvsys::DuidLL(info.abHwAddr)).c_str());
  kolvsys::NetConf conf;
  std::map<std::string, std::string> keys;
  if (conf.Load() == 0 && kolvsys::KvGetAll(conf.RunDir() + "/lease6." + ifname, &keys) == 0 &&
      !keys["address"].empty()) {
    for (const char* k : {"address", "prefix_len", "valid", "preferred", "t1", "t2", "obtained",
                          "delegated_prefix", "duid", "server_id"})
      std::printf("lease_%s=%s\n", k, OneLine(keys[k]).c_str());
  } else {
    std::printf("lease=none\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  openlog("kolv-netctl", LOG_PERROR | LOG_PID, LOG_DAEMON);
  if (argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")))
    return Usage(stdout);
  if (argc == 2 && !std::strcmp(argv[1], "--version")) {
    std::printf("kolv-netctl %s\n", KOLV_VERSION_TEXT);
    return 0;
  }
  if (argc == 2 && !std::strcmp(argv[1], "boot")) return kolvsys::Boot() == 0 ? 0 : 1;
  if (argc < 3) return Usage(stderr);
  const std::string cmd = argv[1];
  if (cmd == "get") return GetKey(argc, argv);
  const char* ifname = argv[2];
  if (!kolvsys::ValidIfname(ifname)) {
    std::fprintf(stderr, "kolv-netctl: not an interface name: %s\n", ifname);
    return 2;
  }
  if (cmd == "up" && argc == 3) return kolvsys::NetUp(ifname) == 0 ? 0 : 1;
  if (cmd == "down" && argc == 3) return kolvsys::NetDown(ifname) == 0 ? 0 : 1;
  if (cmd == "lease" && argc == 4) return LeaseEvent(ifname, argv[3]);
  if (cmd == "lease6" && argc == 4) return Lease6Event(ifname, argv[3]);
  if (cmd == "ipv6" && argc == 3) return PrintIpv6(ifname);
  if (cmd == "watch" && argc == 3) return kolvsys::RunWatcher(ifname) == 0 ? 0 : 1;
  if (cmd == "switch" && argc == 3) return PrintSwitch(ifname);
  if (cmd == "clone" && argc == 3) return PrintClone(ifname);
  if (cmd == "info" && argc == 3) {
    NetCardInfo info;
    if (KOLVNetIFGetInfoEx(ifname, 0, &info) != 0) {
      std::fprintf(stderr, "kolv-netctl: %s: %s\n", ifname, std::strerror(errno));
      return 1;
    }
    PrintRecord(info);
    return 0;
  }
  if (cmd == "status" && argc == 3) {
    KOLVNetIFStatus st;
    if (KOLVNetIFGetStatus(ifname, 0, &st) != 0) {
      std::fprintf(stderr, "kolv-netctl: %s: %s\n", ifname, std::strerror(errno));
      return 1;
    }
    PrintStatus(st);
    return 0;
  }
  if (cmd == "probe" && argc == 4) {
    NetCardInfo info;
    if (KOLVNetIFGetInfoEx(ifname, 0, &info) != 0) {
      std::fprintf(stderr, "kolv-netctl: %s: %s\n", ifname, std::strerror(errno));
      return 1;
    }
    if (!ParseMac(argv[3], info.abHwAddr)) {
      std::fprintf(stderr, "kolv-netctl: not a MAC address: %s\n", argv[3]);
      return 2;
    }
    if (KOLVIGetDHCPTestNetInfo(&info) != 0) {
      std::printf("no offer\n");
      return 1;
    }
    std::printf("offer ipaddr=%s netmask=%s gateway=%s\n", Dotted(info.abIPv4Addr).c_str(),
                Dotted(info.abIPv4Netmask).c_str(), Dotted(info.abIPv4Gateway).c_str());
    return 0;
  }
  return Usage(stderr);
}
