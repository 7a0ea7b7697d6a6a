// SPDX-License-Identifier: Apache-2.0
// The key-value store against what the file itself costs, side by side in one run:
// - a read of one key against reading the whole file and searching it for the key's
//   line (memmem of "\nKEY=", and the first line), and the same read of a file unchanged
//   for a while, which the store takes from its cache; a read of a realistic file of
//   2,000 keys and of 1 MiB (kv_fixture.h) that has just changed, on disk and on tmpfs;
// - a durable write of one key against writing a temporary file of the same bytes,
//   fsync, rename and fsync of the folder, the two in pairs;
// on disk (a folder under the current one, or KOLV_BENCH_DIR) and on tmpfs (/dev/shm).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "kolv_sys.h"
#include "kv_fixture.h"
#include "temp_dir.h"

namespace {

using kolvbench::kAbsentKey;
using kolvbench::kLastKey;

constexpr int kKeys = 2000;
constexpr size_t kMiB = 1 << 20;

struct Place {
  std::string dir;        // empty: not available
  std::string file;       // dir + "/kolvinfo.conf", for writes
  std::string fresh;      // dir + "/fresh.conf", its mtime ahead: never taken from the cache
  std::string steady;     // dir + "/steady.conf", unchanged: read from the cache
  std::string real_2000;  // dir + "/real2000.conf", realistic, 2,000 keys, dated ahead
  std::string real_1mib;  // dir + "/real1mib.conf", realistic, up to 1 MiB, dated ahead
  std::string why;        // why not available
};
Place g_disk, g_tmpfs;
std::string g_text;       // the fixture's bytes
std::string g_real_2000;  // the realistic fixtures' bytes
std::string g_real_1mib;

bool WriteText(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

void MakePlace(Place* p, const std::string& parent, bool want_tmpfs) {
  struct statfs fs {};
  if (statfs(parent.c_str(), &fs) != 0) {
    p->why = parent + ": " + std::strerror(errno);
    return;
  }
  if ((fs.f_type == TMPFS_MAGIC) != want_tmpfs) {
    p->why = parent + (want_tmpfs ? " is not tmpfs" : " is tmpfs, not a disk");
    return;
  }
  p->dir = kolvtest::MakeTempDir("kvbench", parent);
  if (p->dir.empty()) {
    p->why = parent + "/kvbench-XXXXXX: " + std::strerror(errno);
    return;
  }
  p->file = p->dir + "/kolvinfo.conf";
  p->fresh = p->dir + "/fresh.conf";
  p->steady = p->dir + "/steady.conf";
  p->real_2000 = p->dir + "/real2000.conf";
  p->real_1mib = p->dir + "/real1mib.conf";
  for (const std::string* f : {&p->file, &p->fresh, &p->steady})
    if (!WriteText(*f, g_text)) p->why = *f + ": cannot write";
  if (!WriteText(p->real_2000, g_real_2000)) p->why = p->real_2000 + ": cannot write";
  if (!WriteText(p->real_1mib, g_real_1mib)) p->why = p->real_1mib + ": cannot write";
  // A file changed just now (here: dated a day ahead) is read anew every time.
  struct timespec ahead[2] = {};
  clock_gettime(CLOCK_REALTIME, &ahead[0]);
  ahead[0].tv_sec += 24 * 3600;
  ahead[1] = ahead[0];
  for (const std::string* f : {&p->fresh, &p->real_2000, &p->real_1mib})
    if (utimensat(AT_FDCWD, f->c_str(), ahead, 0) != 0) p->why = *f + ": cannot date";
}

void RemovePlace(const Place& p) {
  if (!p.dir.empty() && !kolvtest::RemoveTree(p.dir))
    std::fprintf(stderr, "cannot remove %s\n", p.dir.c_str());
}

const Place* Require(benchmark::State& state, const Place& p) {
  if (p.dir.empty() || !p.why.empty()) {
    state.SkipWithError(p.why.c_str());
    return nullptr;
  }
  return &p;
}

// ---- reads: the file from the page cache ----

void Get(benchmark::State& state, const std::string& path, const char* key) {
  char value[64];
  for (auto _ : state) {
    if (ORVACFileGetKeyValue(path.c_str(), key, value, sizeof value, 0) != 0) {
      state.SkipWithError("ORVACFileGetKeyValue failed");
      break;
    }
    benchmark::DoNotOptimize(value);
  }
}

// The store's own read: a file that has just changed.
void BM_KvGet(benchmark::State& state, const char* key) {
  if (const Place* p = Require(state, g_disk)) Get(state, p->fresh, key);
}
BENCHMARK_CAPTURE(BM_KvGet, last, kLastKey);
BENCHMARK_CAPTURE(BM_KvGet, absent, kAbsentKey);

// A file unchanged for longer than the cache's margin (100 ms with fine timestamps).
void BM_KvGetCached(benchmark::State& state, const char* key) {
  const Place* p = Require(state, g_disk);
  if (!p) return;
  static const bool waited = [] { return usleep(200 * 1000) == 0; }();
  benchmark::DoNotOptimize(waited);
  Get(state, p->steady, key);
}
BENCHMARK_CAPTURE(BM_KvGetCached, last, kLastKey);
BENCHMARK_CAPTURE(BM_KvGetCached, absent, kAbsentKey);

// The least a read can cost: open, read all, close, then find the key's line: memmem
// of "\nKEY=", else the first line.
void RawScan(benchmark::State& state, const std::string& path, const char* key) {
  const std::string needle = std::string("\n") + key + "=";
  std::vector<char> buf(kMiB + 4096);
  for (auto _ : state) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    size_t len = 0;
    ssize_t n;
    while ((n = read(fd, buf.data() + len, buf.size() - len)) > 0) len += static_cast<size_t>(n);
    close(fd);
    const void* hit = memmem(buf.data(), len, needle.data(), needle.size());
    if (!hit && len >= needle.size() - 1 &&
        std::memcmp(buf.data(), needle.data() + 1, needle.size() - 1) == 0)
      hit = buf.data();
    benchmark::DoNotOptimize(hit);
  }
}

void BM_RawScan(benchmark::State& state, const char* key) {
  if (const Place* p = Require(state, g_disk)) RawScan(state, p->fresh, key);
}
BENCHMARK_CAPTURE(BM_RawScan, last, kLastKey);
BENCHMARK_CAPTURE(BM_RawScan, absent, kAbsentKey);

// A realistic file (kv_fixture.h) that has just changed: the store's read and the raw
// read and search, the key on the last line.
struct RealFile {
  const Place* place;
  std::string Place::*file;
};
const RealFile kDisk2000{&g_disk, &Place::real_2000}, kDisk1MiB{&g_disk, &Place::real_1mib},
    kTmpfs2000{&g_tmpfs, &Place::real_2000}, kTmpfs1MiB{&g_tmpfs, &Place::real_1mib};

void BM_KvGetReal(benchmark::State& state, const RealFile* f) {
  const Place* p = Require(state, *f->place);
  if (!p) return;
  char value[64] = "";
  if (ORVACFileGetKeyValue((p->*(f->file)).c_str(), kLastKey, value, sizeof value, 0) != 0 ||
      std::strcmp(value, kolvbench::kLastValue) != 0) {
    state.SkipWithError("the store does not read the fixture's last key");
    return;
  }
  Get(state, p->*(f->file), kLastKey);
}
void BM_RawScanReal(benchmark::State& state, const RealFile* f) {
  if (const Place* p = Require(state, *f->place)) RawScan(state, p->*(f->file), kLastKey);
}
BENCHMARK_CAPTURE(BM_KvGetReal, disk_2000keys, &kDisk2000);
BENCHMARK_CAPTURE(BM_KvGetReal, disk_1mib, &kDisk1MiB);
BENCHMARK_CAPTURE(BM_KvGetReal, tmpfs_2000keys, &kTmpfs2000);
BENCHMARK_CAPTURE(BM_KvGetReal, tmpfs_1mib, &kTmpfs1MiB);
BENCHMARK_CAPTURE(BM_RawScanReal, disk_2000keys, &kDisk2000);
BENCHMARK_CAPTURE(BM_RawScanReal, disk_1mib, &kDisk1MiB);
BENCHMARK_CAPTURE(BM_RawScanReal, tmpfs_2000keys, &kTmpfs2000);
BENCHMARK_CAPTURE(BM_RawScanReal, tmpfs_1mib, &kTmpfs1MiB);

// ---- durable writes: the key on the last line, two values of one length in turn ----

// The least a durable replacement costs: the same bytes to a new file, fsync, rename,
// fsync of the folder.
bool RawReplace(const Place& p) {
  const std::string tmp = p.file + ".tmp.raw";
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = fd >= 0 &&
            write(fd, g_text.data(), g_text.size()) == static_cast<ssize_t>(g_text.size()) &&
            fsync(fd) == 0;
  if (fd >= 0) close(fd);
  ok = ok && rename(tmp.c_str(), p.file.c_str()) == 0;
  const int dfd = open(p.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ok = ok && dfd >= 0 && fsync(dfd) == 0;
  if (dfd >= 0) close(dfd);
  return ok;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  const size_t mid = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
  return v[mid];
}

// The store's write and the raw replacement in pairs, their order alternating, each
// timed apart: the disk's fsync latency drifts by more than the store's own cost, and
// so falls on both sides alike. Counters: the median of each side (ns); the time shown
// is the store's.
void BM_DurableWrite(benchmark::State& state, const Place* place) {
  const Place* p = Require(state, *place);
  if (!p) return;
  const char* values[] = {"02aabbccdd00", "02aabbccdd01"};
  std::vector<double> kv, raw;
  unsigned i = 0;
  for (auto _ : state) {
    double took[2] = {};  // the store's, the raw replacement's
    bool ok = true;
    for (int k = 0; k < 2 && ok; ++k) {
      const int side = (k + static_cast<int>(i & 1)) & 1;
      const auto t0 = std::chrono::steady_clock::now();
      ok = side == 0 ? ORVACFileSetKeyValue(p->file.c_str(), kLastKey, values[i & 1], 0) == 0
                     : RawReplace(*p);
      took[side] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    if (!ok) {
      state.SkipWithError("a write failed");
      break;
    }
    state.SetIterationTime(took[0]);
    kv.push_back(took[0] * 1e9);
    raw.push_back(took[1] * 1e9);
    ++i;
  }
  state.counters["kv_ns"] = Median(kv);
  state.counters["raw_ns"] = Median(raw);
}
BENCHMARK_CAPTURE(BM_DurableWrite, disk, &g_disk)->UseManualTime();
BENCHMARK_CAPTURE(BM_DurableWrite, tmpfs, &g_tmpfs)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  g_text = kolvbench::KvFixture(kKeys);
  g_real_2000 = kolvbench::KvRealisticFixture(kKeys);
  g_real_1mib = kolvbench::KvRealisticFixture(1 << 30, kMiB);
  const char* disk = std::getenv("KOLV_BENCH_DIR");
  MakePlace(&g_disk, disk && *disk ? disk : ".", false);
  MakePlace(&g_tmpfs, "/dev/shm", true);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  RemovePlace(g_disk);
  RemovePlace(g_tmpfs);
  return 0;
}
