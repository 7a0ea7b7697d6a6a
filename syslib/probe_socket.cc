// SPDX-License-Identifier: Apache-2.0
#include "probe_socket.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace kolvsys {
namespace {

void Accept(int fd, int ifindex, unsigned short type, const uint8_t mac[6]) {
  packet_mreq mr{};
  mr.mr_ifindex = ifindex;
  mr.mr_type = type;
  mr.mr_alen = 6;
  std::memcpy(mr.mr_address, mac, 6);
  setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr);
}

}  // namespace

int ProbeSocket::Open(const std::string& ifname, const Options& opts) {
  const unsigned ifindex = if_nametoindex(ifname.c_str());
  if (ifindex == 0) return -errno;
  // Protocol 0: nothing is queued until the filter is in place and the bind names one.
  fd_.reset(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
  if (!fd_.valid()) return -errno;
  if (opts.ethernet_only) {
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, ifname.c_str(), ifname.size() + 1);
    if (ioctl(fd_.get(), SIOCGIFHWADDR, &ifr) != 0) return -errno;
    if (ifr.ifr_hwaddr.sa_family != ARPHRD_ETHER) return -EPROTONOSUPPORT;
  }
  if (opts.filter &&
      setsockopt(fd_.get(), SOL_SOCKET, SO_ATTACH_FILTER, opts.filter, sizeof *opts.filter) != 0)
    return -errno;
  sll_ = sockaddr_ll{};
  sll_.sll_family = AF_PACKET;
  sll_.sll_protocol = htons(opts.ethertype);
  sll_.sll_ifindex = static_cast<int>(ifindex);
  if (bind(fd_.get(), reinterpret_cast<sockaddr*>(&sll_), sizeof sll_) != 0) return -errno;
  if (opts.unicast) Accept(fd_.get(), sll_.sll_ifindex, PACKET_MR_UNICAST, opts.unicast);
  if (opts.multicast) Accept(fd_.get(), sll_.sll_ifindex, PACKET_MR_MULTICAST, opts.multicast);
  return 0;
}

int ProbeSocket::Send(const uint8_t* frame, size_t len) {
  sockaddr_ll to = sll_;
  to.sll_halen = 6;
  std::memcpy(to.sll_addr, frame, 6);
  return sendto(fd_.get(), frame, len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0 ? -errno
                                                                                           : 0;
}

int ProbeSocket::Exchange(const uint8_t* frame, size_t len, int timeout_ms,
                          const std::function<bool(const uint8_t*, size_t)>& take) {
  const int64_t deadline = MonotonicMs() + timeout_ms;
  int64_t next_send = 0;
  uint8_t buf[4096];
  for (;;) {
    const int64_t now = MonotonicMs();
    if (now >= deadline) return -ETIMEDOUT;
    if (now >= next_send) {
      if (const int rc = Send(frame, len); rc != 0) return rc;
      next_send = now + 1000;
    }
    const int64_t wait = (next_send < deadline ? next_send : deadline) - now;
    pollfd p{fd_.get(), POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(wait));
    if (n < 0 && errno != EINTR) return -errno;
    if (n <= 0) continue;
    sockaddr_ll from{};
    socklen_t from_len = sizeof from;
    const ssize_t got = recvfrom(fd_.get(), buf, sizeof buf, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return -errno;
    }
    if (from.sll_pkttype == PACKET_OUTGOING) continue;
    if (take(buf, static_cast<size_t>(got))) return 0;
  }
}

}  // namespace kolvsys
