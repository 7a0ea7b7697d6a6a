// SPDX-License-Identifier: Apache-2.0
// KOLVIGetDHCPTestNetInfo: a DHCP probe on a raw packet socket (probe_socket.h).
//
// The probe asks as the candidate hardware address would (Ethernet source and chaddr)
// with the broadcast flag, so the answer reaches us whatever address the interface
// has.
#include "dhcp_probe.h"

#include <linux/filter.h>
#include <net/ethernet.h>
#include <net/if_arp.h>
#include <sys/random.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "dhcp6_probe.h"
#include "kolv_sys.h"
#include "netconf.h"
#include "netif.h"
#include "probe_socket.h"
#include "util.h"

namespace kolvsys {
namespace {

constexpr size_t kEth = 14, kIp = 20, kUdp = 8;
constexpr size_t kBootpFixed = 236;  // up to and including the file field
constexpr size_t kBootpMin = 300;    // BOOTP's minimum message
constexpr uint16_t kClientPort = 68, kServerPort = 67;
constexpr uint8_t kCookie[4] = {99, 130, 83, 99};
constexpr uint8_t kDiscover = 1, kOffer = 2;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}

uint32_t SumWords(const uint8_t* p, size_t n, uint32_t sum) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += Get16(p + i);
  if (n & 1) sum += static_cast<uint32_t>(p[n - 1]) << 8;
  return sum;
}

uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

in_addr Addr(const uint8_t* p) {
  in_addr a;
  std::memcpy(&a, p, 4);
  return a;
}

// Accepts IPv4 UDP datagrams to port 68 that are not fragments: the kernel drops
// everything else before it is queued.
const sock_fprog* OfferFilter() {
  static sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 12),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IP, 0, 8),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kEth + 9),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 0, 6),
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, kEth + 6),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x3fff, 4, 0),  // MF or an offset
      BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, kEth),
      BPF_STMT(BPF_LD | BPF_H | BPF_IND, kEth + 2),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kClientPort, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0x40000),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
  static const sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  return &prog;
}

}  // namespace

size_t BuildDiscover(uint8_t* frame, size_t cap, const uint8_t mac[6], uint32_t xid) {
  const size_t total = kEth + kIp + kUdp + kBootpMin;
  if (cap < total) return 0;
  std::memset(frame, 0, total);
  // Ethernet: broadcast from the candidate address.
  std::memset(frame, 0xff, 6);
  std::memcpy(frame + 6, mac, 6);
  Put16(frame + 12, ETH_P_IP);
  // IPv4: 0.0.0.0 -> 255.255.255.255.
  uint8_t* ip = frame + kEth;
  ip[0] = 0x45;
  Put16(ip + 2, static_cast<uint16_t>(kIp + kUdp + kBootpMin));
  ip[8] = 64;
  ip[9] = IPPROTO_UDP;
  std::memset(ip + 16, 0xff, 4);
  Put16(ip + 10, Fold(SumWords(ip, kIp, 0)));
  // UDP 68 -> 67.
  uint8_t* udp = ip + kIp;
  Put16(udp, kClientPort);
  Put16(udp + 2, kServerPort);
  Put16(udp + 4, static_cast<uint16_t>(kUdp + kBootpMin));
  // BOOTP request.
  uint8_t* b = udp + kUdp;
  b[0] = 1;  // BOOTREQUEST
  b[1] = ARPHRD_ETHER;
  b[2] = 6;
  Put32(b + 4, xid);
  Put16(b + 10, 0x8000);  // broadcast: answer to the broadcast address
  std::memcpy(b + 28, mac, 6);
  std::memcpy(b + kBootpFixed, kCookie, 4);
  uint8_t* o = b + kBootpFixed + 4;
  const uint8_t options[] = {
      53,  1, kDiscover,                                                  // message type
      61,  7, 1,         mac[0], mac[1], mac[2], mac[3], mac[4], mac[5],  // client identifier
      55,  4, 1,         3,      6,      51,  // ask for netmask, router, DNS, lease time
      255,
  };
  std::memcpy(o, options, sizeof options);
  // UDP checksum over the pseudo header (source 0.0.0.0, so only the destination).
  uint32_t sum = SumWords(ip + 16, 4, 0) + IPPROTO_UDP + kUdp + kBootpMin;
  uint16_t csum = Fold(SumWords(udp, kUdp + kBootpMin, sum));
  Put16(udp + 6, csum ? csum : 0xffff);
  return total;
}

bool ParseOffer(const uint8_t* frame, size_t len, uint32_t xid, const uint8_t mac[6],
                DhcpOffer* offer) {
  if (len < kEth + kIp || Get16(frame + 12) != ETH_P_IP) return false;
  const uint8_t* ip = frame + kEth;
  const size_t ip_room = len - kEth;
  const size_t ihl = static_cast<size_t>(ip[0] & 0x0f) * 4;
  if ((ip[0] >> 4) != 4 || ihl < kIp || ihl > ip_room) return false;
  const size_t ip_len = Get16(ip + 2);
  if (ip_len < ihl + kUdp || ip_len > ip_room) return false;  // Ethernet padding may follow
  if (ip[9] != IPPROTO_UDP || (Get16(ip + 6) & 0x3fff) != 0) return false;
  if (Fold(SumWords(ip, ihl, 0)) != 0) return false;
  const uint8_t* udp = ip + ihl;
  const size_t udp_len = Get16(udp + 4);
  if (Get16(udp + 2) != kClientPort || udp_len < kUdp || udp_len > ip_len - ihl) return false;
  const uint8_t* b = udp + kUdp;
  const size_t n = udp_len - kUdp;
  if (n < kBootpFixed + 4) return false;
  if (b[0] != 2 || b[1] != ARPHRD_ETHER || b[2] != 6 || Get32(b + 4) != xid) return false;
  if (std::memcmp(b + 28, mac, 6) != 0 || std::memcmp(b + kBootpFixed, kCookie, 4) != 0)
    return false;
  DhcpOffer out;
  out.yiaddr = Addr(b + 16);
  int type = -1;
  for (size_t i = kBootpFixed + 4; i < n;) {
    const uint8_t code = b[i];
    if (code == 0) {
      ++i;
      continue;
    }
    if (code == 255) break;
    if (i + 1 >= n) return false;
    const size_t olen = b[i + 1];
    const uint8_t* v = b + i + 2;
    if (i + 2 + olen > n) return false;
    switch (code) {
      case 53:
        if (olen != 1) return false;
        type = v[0];
        break;
      case 1:
        if (olen != 4) return false;
        out.netmask = Addr(v);
        break;
      case 3:
        if (olen < 4 || olen % 4 != 0) return false;
        out.router = Addr(v);  // the first router
        break;
      case 54:  // server identifier: not needed, but malformed means a broken reply
        if (olen != 4) return false;
        break;
      default:
        break;
    }
    i += 2 + olen;
  }
  if (type != kOffer || out.yiaddr.s_addr == INADDR_ANY) return false;
  *offer = out;
  return true;
}

int DhcpProbe(const std::string& ifname, const uint8_t mac[6], int timeout_ms, DhcpOffer* offer) {
  // A server that ignores the broadcast flag answers to the candidate address: the
  // interface takes it while the socket lives.
  ProbeSocket::Options opts;
  opts.ethertype = ETH_P_IP;
  opts.ethernet_only = true;
  opts.filter = OfferFilter();
  opts.unicast = mac;
  ProbeSocket sock;
  const int rc = sock.Open(ifname, opts);
  if (rc != 0) return rc;
  uint32_t xid;
  if (getrandom(&xid, sizeof xid, 0) != sizeof xid) return -EIO;
  uint8_t frame[kEth + kIp + kUdp + kBootpMin];
  const size_t frame_len = BuildDiscover(frame, sizeof frame, mac, xid);
  return sock.Exchange(frame, frame_len, timeout_ms, [&](const uint8_t* got, size_t len) {
    return ParseOffer(got, len, xid, mac, offer);
  });
}

}  // namespace kolvsys

extern "C" int KOLVIGetDHCPTestNetInfo(NetCardInfo* info) {
  using namespace kolvsys;
  std::string ifname;
  if (!RecordIfname(info, &ifname)) return ErrorResult(EINVAL);
  try {
    const uint8_t* m = info->abHwAddr;
    char mac[18];
    std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4],
                  m[5]);
    NetConf conf;
    int rc = conf.Load();
    if (rc != 0) {
      LogErrno(rc, "DHCP probe for %s on %s: cannot read %s: %m", mac, ifname.c_str(),
               kNetConfPath);
      return ErrorResult(-rc);
    }
    const int timeout = conf.DhcpProbeTimeoutMs();
    // IPv6 is asked at the same time, within the same bound; IPv4's answer decides.
    int rc6 = 0;
    Dhcp6Advertise adv;
    std::thread probe6;
    if (conf.Ipv6Dhcp(ifname)) {
      try {
        probe6 = std::thread([&] { rc6 = Dhcp6Probe(ifname, m, timeout, &adv); });
      } catch (const std::system_error& e) {
        LogAt(LOG_WARNING, "DHCPv6 probe for %s on %s not started: %s", mac, ifname.c_str(),
              e.what());
      }
    }
    DhcpOffer offer;
    rc = DhcpProbe(ifname, m, timeout, &offer);
    if (probe6.joinable()) {
      probe6.join();
      if (rc == 0) ReportProbe6(ifname, m, rc6, adv, timeout, conf.RunDir());
    }
    if (rc == -ETIMEDOUT) {
      LogAt(LOG_INFO, "no DHCP offer for %s on %s within %d ms", mac, ifname.c_str(), timeout);
      return ErrorResult(ETIMEDOUT);
    }
    if (rc != 0) {
      LogErrno(rc, "DHCP probe for %s on %s failed: %m", mac, ifname.c_str());
      return ErrorResult(-rc);
    }
    std::memcpy(info->abIPv4Addr, &offer.yiaddr, 4);
    std::memcpy(info->abIPv4Netmask, &offer.netmask, 4);
    std::memcpy(info->abIPv4Gateway, &offer.router, 4);
    return 0;
  } catch (...) {
    return ErrorResult(ENOMEM);
  }
}
