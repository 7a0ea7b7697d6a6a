// SPDX-License-Identifier: Apache-2.0
// The DHCPv6 probe on a raw packet socket (probe_socket.h). The SOLICIT carries the candidate MAC's
// identity (DUID-LL, IAID, link-local source address) as a client with that MAC would
// send it; the server resolves that address before it answers, so the probe answers
// its neighbour solicitation too. It binds no UDP port and adds no address.
#include "dhcp6_probe.h"

#include <linux/if_ether.h>
#include <sys/random.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ipv6.h"
#include "probe_socket.h"
#include "util.h"

namespace kolvsys {
namespace {

constexpr size_t kEth = 14, kIp6 = 40, kUdp = 8;
constexpr uint8_t kUdpProto = 17, kIcmp6Proto = 58;
constexpr uint16_t kClientPort = 546, kServerPort = 547;
constexpr uint8_t kSolicit = 1, kAdvertise = 2;
constexpr uint16_t kOptClientId = 1, kOptIaNa = 3, kOptIaAddr = 5, kOptElapsed = 8, kOptStatus = 13;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// The checksum of an upper-layer message over IPv6 (RFC 8200 8.1) at `l4`, whose
// checksum field is zero, from the IPv6 header `ip6` before it.
uint16_t Checksum6(const uint8_t* ip6, const uint8_t* l4, size_t len, uint8_t proto) {
  uint32_t sum = 0;
  for (size_t i = 8; i < 40; i += 2) sum += Get16(ip6 + i);  // source and destination
  sum += static_cast<uint32_t>(len >> 16) + static_cast<uint32_t>(len & 0xffff) + proto;
  for (size_t i = 0; i + 1 < len; i += 2) sum += Get16(l4 + i);
  if (len & 1) sum += static_cast<uint32_t>(l4[len - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  const uint16_t c = static_cast<uint16_t>(~sum);
  return c ? c : 0xffff;
}

// Ethernet and IPv6 headers; the payload of `payload_len` bytes follows.
void PutHeaders(uint8_t* f, const uint8_t dst_mac[6], const uint8_t src_mac[6], const in6_addr& src,
                const in6_addr& dst, size_t payload_len, uint8_t proto, uint8_t hop_limit) {
  std::memcpy(f, dst_mac, 6);
  std::memcpy(f + 6, src_mac, 6);
  Put16(f + 12, ETH_P_IPV6);
  uint8_t* ip = f + kEth;
  std::memset(ip, 0, kIp6);
  ip[0] = 0x60;
  Put16(ip + 4, static_cast<uint16_t>(payload_len));
  ip[6] = proto;
  ip[7] = hop_limit;
  std::memcpy(ip + 8, &src, 16);
  std::memcpy(ip + 24, &dst, 16);
}

// The IPv6 payload of an Ethernet frame without extension headers: its start and
// length, or nullptr.
const uint8_t* Ip6Payload(const uint8_t* frame, size_t len, uint8_t proto, size_t* plen) {
  if (len < kEth + kIp6 || Get16(frame + 12) != ETH_P_IPV6 || (frame[kEth] >> 4) != 6 ||
      frame[kEth + 6] != proto)
    return nullptr;
  const size_t n = Get16(frame + kEth + 4);
  if (n > len - kEth - kIp6) return nullptr;
  *plen = n;
  return frame + kEth + kIp6;
}

}  // namespace

size_t BuildSolicit(uint8_t* frame, size_t cap, const uint8_t mac[6], uint32_t xid) {
  const std::vector<uint8_t> duid = DuidLL(mac);
  const size_t dhcp_len = 4 + (4 + duid.size()) + (4 + 2) + (4 + 12);
  const size_t total = kEth + kIp6 + kUdp + dhcp_len;
  if (cap < total) return 0;
  std::memset(frame, 0, total);
  in6_addr all_servers{};
  all_servers.s6_addr[0] = 0xff;
  all_servers.s6_addr[1] = 0x02;
  all_servers.s6_addr[13] = 0x01;
  all_servers.s6_addr[15] = 0x02;
  const uint8_t dst_mac[6] = {0x33, 0x33, 0x00, 0x01, 0x00, 0x02};
  PutHeaders(frame, dst_mac, mac, Eui64LinkLocal(mac), all_servers, kUdp + dhcp_len, kUdpProto, 1);
  uint8_t* udp = frame + kEth + kIp6;
  Put16(udp, kClientPort);
  Put16(udp + 2, kServerPort);
  Put16(udp + 4, static_cast<uint16_t>(kUdp + dhcp_len));
  uint8_t* d = udp + kUdp;
  d[0] = kSolicit;
  d[1] = static_cast<uint8_t>(xid >> 16);
  d[2] = static_cast<uint8_t>(xid >> 8);
  d[3] = static_cast<uint8_t>(xid);
  uint8_t* o = d + 4;
  Put16(o, kOptClientId);
  Put16(o + 2, static_cast<uint16_t>(duid.size()));
  std::memcpy(o + 4, duid.data(), duid.size());
  o += 4 + duid.size();
  Put16(o, kOptElapsed);
  Put16(o + 2, 2);
  o += 6;
  Put16(o, kOptIaNa);
  Put16(o + 2, 12);
  std::memcpy(o + 4, mac + 2, 4);  // the IAID, as the client makes it: the MAC's last bytes
  Put16(udp + 6, Checksum6(frame + kEth, udp, kUdp + dhcp_len, kUdpProto));
  return total;
}

bool ParseAdvertise(const uint8_t* frame, size_t len, uint32_t xid, const uint8_t mac[6],
                    Dhcp6Advertise* adv) {
  size_t n;
  const uint8_t* udp = Ip6Payload(frame, len, kUdpProto, &n);
  if (!udp || n < kUdp + 4 || Get16(udp) != kServerPort || Get16(udp + 2) != kClientPort)
    return false;
  const size_t ulen = Get16(udp + 4);
  if (ulen < kUdp + 4 || ulen > n) return false;
  const uint8_t* d = udp + kUdp;
  const size_t dlen = ulen - kUdp;
  if (d[0] != kAdvertise || (static_cast<uint32_t>(d[1]) << 16 | static_cast<uint32_t>(d[2]) << 8 |
                             d[3]) != (xid & 0xffffff))
    return false;
  const std::vector<uint8_t> duid = DuidLL(mac);
  bool ours = false;
  Dhcp6Advertise out;
  for (size_t i = 4; i + 4 <= dlen;) {
    const uint16_t code = Get16(d + i), olen = Get16(d + i + 2);
    if (olen > dlen - i - 4) return false;
    const uint8_t* v = d + i + 4;
    if (code == kOptClientId)
      ours = olen == duid.size() && std::memcmp(v, duid.data(), olen) == 0;
    else if (code == kOptStatus && olen >= 2)
      out.status = Get16(v);
    else if (code == kOptIaNa && olen >= 12) {
      for (size_t j = 12; j + 4 <= olen;) {
        const uint16_t c2 = Get16(v + j), l2 = Get16(v + j + 2);
        if (l2 > olen - j - 4) return false;
        if (c2 == kOptIaAddr && l2 >= 24) std::memcpy(&out.address, v + j + 4, 16);
        if (c2 == kOptStatus && l2 >= 2 && out.status == 0) out.status = Get16(v + j + 4);
        j += 4 + l2;
      }
    }
    i += 4 + olen;
  }
  if (!ours) return false;
  *adv = out;
  return true;
}

size_t AnswerSolicitation(const uint8_t* frame, size_t len, const uint8_t mac[6], uint8_t* out,
                          size_t cap) {
  size_t n;
  const uint8_t* icmp = Ip6Payload(frame, len, kIcmp6Proto, &n);
  constexpr size_t kNaLen = 32;  // type, code, checksum, flags, target, one option
  if (!icmp || n < 24 || icmp[0] != 135 || icmp[1] != 0 || cap < kEth + kIp6 + kNaLen) return 0;
  const in6_addr ll = Eui64LinkLocal(mac);
  if (std::memcmp(icmp + 8, &ll, 16) != 0) return 0;
  in6_addr asker;
  std::memcpy(&asker, frame + kEth + 8, 16);
  if (IN6_IS_ADDR_UNSPECIFIED(&asker)) return 0;  // duplicate address detection: not ours
  std::memset(out, 0, kEth + kIp6 + kNaLen);
  PutHeaders(out, frame + 6, mac, ll, asker, kNaLen, kIcmp6Proto, 255);
  uint8_t* na = out + kEth + kIp6;
  na[0] = 136;
  na[4] = 0x60;  // solicited, override
  std::memcpy(na + 8, &ll, 16);
  na[24] = 2;  // target link-layer address
  na[25] = 1;
  std::memcpy(na + 26, mac, 6);
  Put16(na + 2, Checksum6(out + kEth, na, kNaLen, kIcmp6Proto));
  return kEth + kIp6 + kNaLen;
}

int Dhcp6Probe(const std::string& ifname, const uint8_t mac[6], int timeout_ms,
               Dhcp6Advertise* adv) {
  // The answers go to the candidate MAC, the server's question to the solicited-node
  // group of its address: the interface takes both while the socket lives.
  const uint8_t group[6] = {0x33, 0x33, 0xff, mac[3], mac[4], mac[5]};
  ProbeSocket::Options opts;
  opts.ethertype = ETH_P_IPV6;
  opts.unicast = mac;
  opts.multicast = group;
  ProbeSocket sock;
  const int rc = sock.Open(ifname, opts);
  if (rc != 0) return rc;
  uint32_t xid;
  if (getrandom(&xid, sizeof xid, 0) != sizeof xid) return -EIO;
  xid &= 0xffffff;
  uint8_t frame[256];
  const size_t frame_len = BuildSolicit(frame, sizeof frame, mac, xid);
  uint8_t reply[128];
  return sock.Exchange(frame, frame_len, timeout_ms, [&](const uint8_t* got, size_t len) {
    if (const size_t na = AnswerSolicitation(got, len, mac, reply, sizeof reply)) {
      sock.Send(reply, na);
      return false;
    }
    return ParseAdvertise(got, len, xid, mac, adv);
  });
}

void ReportProbe6(const std::string& ifname, const uint8_t mac[6], int rc,
                  const Dhcp6Advertise& adv, int timeout_ms, const std::string& run_dir) {
  const std::string duid = DuidText(DuidLL(mac));
  const char* name = ifname.c_str();
  const bool had_lease = access((run_dir + "/lease6." + ifname).c_str(), F_OK) == 0;
  const char* after = had_lease ? "IPv6 will be lost after the switch"
                                : "the WAN has no DHCPv6 lease now either, so none is lost";
  const int priority = had_lease ? LOG_WARNING : LOG_INFO;
  static const in6_addr kNone{};
  if (rc == 0 && adv.status == 0 && std::memcmp(&adv.address, &kNone, sizeof kNone) != 0) {
    LogAt(LOG_INFO, "DHCPv6 advertise of %s for DUID %s on %s", Ipv6Text(adv.address).c_str(),
          duid.c_str(), name);
  } else if (rc == 0) {
    LogAt(priority, "the DHCPv6 server advertises no address for DUID %s on %s (status %u); %s",
          duid.c_str(), name, adv.status, after);
  } else if (rc == -ETIMEDOUT) {
    LogAt(priority, "no DHCPv6 advertise for DUID %s on %s within %d ms; %s", duid.c_str(), name,
          timeout_ms, after);
  } else {
    errno = -rc;
    LogAt(LOG_WARNING,
          "DHCPv6 probe for DUID %s on %s failed: %m; the switch goes on IPv4's answer",
          duid.c_str(), name);
  }
}

}  // namespace kolvsys
