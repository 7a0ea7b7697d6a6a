// SPDX-License-Identifier: Apache-2.0
// Key-value files of a given number of keys, as an appliance's configuration holds
// them: about 56 bytes a line, so 2,000 keys make 112 KB.
#ifndef KOLV_BENCH_KV_FIXTURE_H_
#define KOLV_BENCH_KV_FIXTURE_H_

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

namespace kolvbench {

// The key on the last line of every fixture.
constexpr const char kLastKey[] = "macclone_eth0";
// A key that no fixture holds.
constexpr const char kAbsentKey[] = "macclone_eth9";
// Its value in the fixtures.
constexpr const char kLastValue[] = "02aabbccddee";

// `keys` lines: keys - 1 of other settings, then kLastKey="kLastValue".
inline std::string KvFixture(int keys) {
  std::string text;
  char line[128];
  for (int i = 0; i + 1 < keys; ++i) {
    std::snprintf(line, sizeof line,
                  "svc%02d_opt%04d=\"value %04d of setting %02d, kept as it was\"\n", i % 37, i, i,
                  i % 37);
    text += line;
  }
  return text + kLastKey + "=\"" + kLastValue + "\"\n";
}

// A configuration as an appliance's grows: families of keys that share prefixes (among
// them kLastKey's), long values (MAC lists, firewall rules with '=' and escaped quotes,
// certificate text, a change history that names keys with their '='), and kLastKey on
// the last line. `keys` lines, or fewer where the text would pass `max_bytes`.
inline std::string KvRealisticFixture(int keys, size_t max_bytes = static_cast<size_t>(-1)) {
  static const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string last = std::string(kLastKey) + "=\"" + kLastValue + "\"\n";
  std::string text;
  char line[512];
  unsigned seed = 12345;
  const auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 8; };
  for (int i = 0; i + 1 < keys; ++i) {
    std::string mac;
    switch (i % 7) {
      case 0:
        for (int m = 0; m < 8; ++m) {
          std::snprintf(line, sizeof line, "%s02:%02x:%02x:%02x:%02x:%02x", m ? " " : "",
                        next() & 255, next() & 255, next() & 255, next() & 255, next() & 255);
          mac += line;
        }
        std::snprintf(line, sizeof line, "wlan%d_acl_mac%04d=\"%s\"\n", i % 2, i, mac.c_str());
        break;
      case 1:
        std::snprintf(line, sizeof line,
                      "fw_rule_%04d=\"proto=tcp src=192.168.%d.0/24 dport=%d action=accept "
                      "comment=\\\"rule %d of the owner\\\"\"\n",
                      i, i % 250, 1024 + i, i);
        break;
      case 2:
        std::snprintf(line, sizeof line, "macclone_eth%d_note%04d=\"set by the admin page, %d\"\n",
                      i % 10, i, i);
        break;
      case 3:
        std::snprintf(line, sizeof line,
                      "svc%02d_opt%04d=\"value %04d of setting %02d, kept as it was\"\n", i % 37, i,
                      i, i % 37);
        break;
      case 4:
        for (int c = 0; c < 76; ++c) mac += kBase64[next() % 64];
        std::snprintf(line, sizeof line, "cert_https_part%04d=\"%s\"\n", i, mac.c_str());
        break;
      case 5:
        std::snprintf(line, sizeof line,
                      "dhcp_static_%04d=\"02:6b:6f:%02x:%02x:%02x,192.168.1.%d,host-%04d\"\n", i,
                      next() & 255, next() & 255, next() & 255, 2 + i % 250, i);
        break;
      default:
        std::snprintf(line, sizeof line,
                      "history%04d=\"%s=02aabbccdd%02x by admin from 192.168.1.%d\"\n", i, kLastKey,
                      i & 255, 2 + i % 250);
        break;
    }
    if (text.size() + std::strlen(line) + last.size() > max_bytes) break;
    text += line;
  }
  return text + last;
}

}  // namespace kolvbench

#endif  // KOLV_BENCH_KV_FIXTURE_H_
