// SPDX-License-Identifier: Apache-2.0
// Key-value files of a given number of keys, as an appliance's configuration holds
// them: about 56 bytes a line, so 2,000 keys make 112 KB.
#ifndef KOLV_BENCH_KV_FIXTURE_H_
#define KOLV_BENCH_KV_FIXTURE_H_

#include <cstdio>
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

}  // namespace kolvbench

#endif  // KOLV_BENCH_KV_FIXTURE_H_
