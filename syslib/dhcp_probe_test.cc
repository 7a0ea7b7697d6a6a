// SPDX-License-Identifier: Apache-2.0
// The probe's packets: the DISCOVER it sends and which replies count as its OFFER.
#include "dhcp_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

const uint8_t kMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr uint32_t kXid = 0x12345678;
constexpr size_t kIpOff = 14, kUdpOff = 34, kBootpOff = 42;

uint16_t Sum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += static_cast<uint32_t>(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void Put16(std::vector<uint8_t>& f, size_t at, unsigned v) {
  f[at] = static_cast<uint8_t>(v >> 8);
  f[at + 1] = static_cast<uint8_t>(v);
}

// An OFFER as a server sends it: yiaddr 10.9.0.50, the given options.
std::vector<uint8_t> Offer(std::vector<uint8_t> options = {53, 1,  2,  1,  4, 255, 255, 255, 0,
                                                           3,  8,  10, 9,  0, 1,   10,  9,   0,
                                                           2,  54, 4,  10, 9, 0,   1,   255}) {
  std::vector<uint8_t> b(240, 0);
  b[0] = 2;
  b[1] = 1;
  b[2] = 6;
  b[4] = 0x12, b[5] = 0x34, b[6] = 0x56, b[7] = 0x78;
  b[16] = 10, b[17] = 9, b[18] = 0, b[19] = 50;
  std::memcpy(&b[28], kMac, 6);
  b[236] = 99, b[237] = 130, b[238] = 83, b[239] = 99;
  b.insert(b.end(), options.begin(), options.end());
  std::vector<uint8_t> f(kBootpOff, 0);
  std::memset(&f[0], 0xff, 6);
  f[12] = 0x08;
  f[kIpOff] = 0x45;
  Put16(f, kIpOff + 2, 28 + b.size());
  f[kIpOff + 8] = 64;
  f[kIpOff + 9] = 17;
  f[kIpOff + 12] = 10, f[kIpOff + 13] = 9, f[kIpOff + 14] = 0, f[kIpOff + 15] = 1;
  std::memset(&f[kIpOff + 16], 0xff, 4);
  Put16(f, kIpOff + 10, Sum(&f[kIpOff], 20));
  Put16(f, kUdpOff, 67);
  Put16(f, kUdpOff + 2, 68);
  Put16(f, kUdpOff + 4, 8 + b.size());
  f.insert(f.end(), b.begin(), b.end());
  return f;
}

void FixIpChecksum(std::vector<uint8_t>& f) {
  Put16(f, kIpOff + 10, 0);
  Put16(f, kIpOff + 10, Sum(&f[kIpOff], 20));
}

std::string Dotted(in_addr a) { return inet_ntoa(a); }

TEST(DhcpProbePacketTest, DiscoverAsksForTheCandidateAddress) {
  uint8_t frame[600];
  EXPECT_EQ(kolvsys::BuildDiscover(frame, 100, kMac, kXid), 0u);
  size_t n = kolvsys::BuildDiscover(frame, sizeof frame, kMac, kXid);
  ASSERT_EQ(n, 14u + 20 + 8 + 300);
  EXPECT_EQ(std::memcmp(frame, "\xff\xff\xff\xff\xff\xff", 6), 0);
  EXPECT_EQ(std::memcmp(frame + 6, kMac, 6), 0);
  EXPECT_EQ(Sum(frame + kIpOff, 20), 0) << "IP header checksum";
  EXPECT_EQ(std::memcmp(frame + kIpOff + 16, "\xff\xff\xff\xff", 4), 0);
  // UDP checksum with the pseudo header.
  uint32_t pseudo = 0xffff + 0xffff + 17 + 308;
  EXPECT_EQ(Sum(frame + kUdpOff, 308, pseudo), 0) << "UDP checksum";
  const uint8_t* b = frame + kBootpOff;
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[4] << 24 | b[5] << 16 | b[6] << 8 | b[7], static_cast<int>(kXid));
  EXPECT_EQ(b[10], 0x80) << "broadcast flag";
  EXPECT_EQ(std::memcmp(b + 28, kMac, 6), 0);
  EXPECT_EQ(std::memcmp(b + 240, "\x35\x01\x01", 3), 0) << "DHCPDISCOVER";
}

TEST(DhcpProbePacketTest, AcceptsAnOfferAndReadsItsSettings) {
  auto f = Offer();
  f.resize(f.size() + 18, 0);  // Ethernet padding after the IP packet
  kolvsys::DhcpOffer o;
  ASSERT_TRUE(kolvsys::ParseOffer(f.data(), f.size(), kXid, kMac, &o));
  EXPECT_EQ(Dotted(o.yiaddr), "10.9.0.50");
  EXPECT_EQ(Dotted(o.netmask), "255.255.255.0");
  EXPECT_EQ(Dotted(o.router), "10.9.0.1");
  // Pad options and no end option are fine; missing netmask and router read as zero.
  f = Offer({0, 0, 53, 1, 2});
  ASSERT_TRUE(kolvsys::ParseOffer(f.data(), f.size(), kXid, kMac, &o));
  EXPECT_EQ(Dotted(o.netmask), "0.0.0.0");
  EXPECT_EQ(Dotted(o.router), "0.0.0.0");
}

TEST(DhcpProbePacketTest, RefusesRepliesThatAreNotOurOffer) {
  const struct {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> spoil;
  } cases[] = {
      {.what = "another transaction", .spoil = [](auto& f) { f[kBootpOff + 7] ^= 1; }},
      {.what = "another client address", .spoil = [](auto& f) { f[kBootpOff + 33] ^= 1; }},
      {.what = "a request, not a reply", .spoil = [](auto& f) { f[kBootpOff] = 1; }},
      {.what = "an ACK", .spoil = [](auto& f) { f[kBootpOff + 242] = 5; }},
      {.what = "no magic cookie", .spoil = [](auto& f) { f[kBootpOff + 239] = 0; }},
      {.what = "no address offered",
       .spoil = [](auto& f) { std::memset(&f[kBootpOff + 16], 0, 4); }},
      {.what = "not IPv4", .spoil = [](auto& f) { f[12] = 0x86, f[13] = 0xdd; }},
      {.what = "bad IP checksum", .spoil = [](auto& f) { f[kIpOff + 10] ^= 0xff; }},
      {.what = "a fragment", .spoil = [](auto& f) { f[kIpOff + 6] = 0x20, FixIpChecksum(f); }},
      {.what = "not UDP", .spoil = [](auto& f) { f[kIpOff + 9] = 6, FixIpChecksum(f); }},
      {.what = "to another port", .spoil = [](auto& f) { Put16(f, kUdpOff + 2, 69); }},
      {.what = "IP header longer than the frame",
       .spoil = [](auto& f) { f[kIpOff] = 0x4f, FixIpChecksum(f); }},
      {.what = "IP length beyond the frame",
       .spoil = [](auto& f) { Put16(f, kIpOff + 2, f.size()), FixIpChecksum(f); }},
      {.what = "UDP length beyond the IP packet",
       .spoil = [](auto& f) { Put16(f, kUdpOff + 4, f.size()); }},
      {.what = "UDP length too short for BOOTP",
       .spoil = [](auto& f) { Put16(f, kUdpOff + 4, 200); }},
      {.what = "option beyond the end",
       .spoil = [](auto& f) { f.back() = 54, f.push_back(4), f.push_back(10); }},
      {.what = "message type of two bytes", .spoil = [](auto& f) { f[kBootpOff + 241] = 2; }},
      {.what = "short netmask", .spoil = [](auto& f) { f[kBootpOff + 244] = 3; }},
      {.what = "server identifier of five bytes", .spoil = [](auto& f) { f[kBootpOff + 260] = 5; }},
  };
  for (const auto& c : cases) {
    auto f = Offer();
    c.spoil(f);
    kolvsys::DhcpOffer o;
    EXPECT_FALSE(kolvsys::ParseOffer(f.data(), f.size(), kXid, kMac, &o)) << c.what;
  }
}

TEST(DhcpProbePacketTest, RefusesEveryTruncation) {
  const auto full = Offer();
  for (size_t len = 0; len < full.size(); ++len) {
    // A copy of exactly `len` bytes, so that a read past it is caught by ASan.
    std::vector<uint8_t> f(full.begin(), full.begin() + static_cast<long>(len));
    kolvsys::DhcpOffer o;
    EXPECT_FALSE(kolvsys::ParseOffer(f.data(), f.size(), kXid, kMac, &o)) << len;
  }
}

}  // namespace
