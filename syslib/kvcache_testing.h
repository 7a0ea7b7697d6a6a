// SPDX-License-Identifier: Apache-2.0
// The read cache on a clock that the test sets.
#ifndef KOLV_SYSLIB_KVCACHE_TESTING_H_
#define KOLV_SYSLIB_KVCACHE_TESTING_H_

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "kvcache.h"

namespace kolvsys_testing {

// The clock: nanoseconds of CLOCK_REALTIME, as the test sets them.
inline std::atomic<int64_t> g_cache_now_ns{0};

inline struct timespec CacheNow() {
  const int64_t ns = g_cache_now_ns.load();
  struct timespec t {};
  t.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  t.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  return t;
}

inline int64_t Ns(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Puts the cache on the clock, 10 s after the newest time of a file's `st` (past every
// margin, so a read now is kept without waiting); returns that moment.
// kolvsys::KvCacheSetClock(nullptr) puts the real clock back.
inline int64_t CacheClockTrusting(const struct stat& st) {
  g_cache_now_ns = std::max(Ns(st.st_mtim), Ns(st.st_ctim)) + 10'000'000'000;
  kolvsys::KvCacheSetClock(CacheNow);
  return g_cache_now_ns;
}

}  // namespace kolvsys_testing

#endif  // KOLV_SYSLIB_KVCACHE_TESTING_H_
