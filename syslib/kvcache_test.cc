// SPDX-License-Identifier: Apache-2.0
// The store's cache never serves a stale value: reads interleaved with writes of other
// programs (in place or by rename, same size or not, times put back) and of the
// library, on disk and on tmpfs, each followed at once by a read that must see it. The
// changes that stat() cannot show (a writer through a shared mapping, a write that
// stalled while the file was read) are seen once the snapshot is older than its bound,
// on the cache's clock, which these tests set.
#include "kvcache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include "emulation.h"
#include "kolv_sys.h"
#include "kvcache_testing.h"
#include "kvfile.h"
#include "temp_dir.h"

namespace {

using kolvsys::kKvCacheMaxAgeNs;
using kolvsys::KvCacheHits;

using kolvsys_testing::g_cache_now_ns;
using kolvsys_testing::Ns;

struct timespec At(time_t sec, long nsec) {
  struct timespec t {};
  t.tv_sec = sec;
  t.tv_nsec = nsec;
  return t;
}

TEST(KvCacheTrustTest, TimesMustBeSafelyOlderThanTheRead) {
  const struct {
    const char* name;
    struct timespec mtime, ctime;
    bool trusted;
  } cases[] = {
      // clang-format off
      {.name = "fine, 150 ms old", .mtime = At(99, 850'000'001), .ctime = At(99, 850'000'001), .trusted = true},
      {.name = "fine, 50 ms old", .mtime = At(99, 950'000'001), .ctime = At(99, 950'000'001), .trusted = false},
      {.name = "fine mtime old, ctime new", .mtime = At(90, 1), .ctime = At(99, 950'000'001), .trusted = false},
      {.name = "whole seconds, 2 s old", .mtime = At(98, 0), .ctime = At(98, 0), .trusted = false},
      {.name = "whole seconds, 4 s old", .mtime = At(96, 0), .ctime = At(96, 0), .trusted = true},
      {.name = "10 ms steps, 1 s old", .mtime = At(99, 10'000'000), .ctime = At(99, 10'000'000), .trusted = false},
      {.name = "mtime ahead", .mtime = At(200, 1), .ctime = At(50, 1), .trusted = false},
      // clang-format on
  };
  const struct timespec read_start = At(100, 0);
  for (const auto& c : cases) {
    struct stat st {};
    st.st_mtim = c.mtime;
    st.st_ctim = c.ctime;
    EXPECT_EQ(kolvsys::KvCacheTrusts(st, read_start), c.trusted) << c.name;
  }
}

// How another program changes the file.
enum class Foreign {
  kInPlaceSameSize,
  kInPlaceOtherSize,
  kRenameSameSize,
  kRenameOtherSize,
  kTimesPutBack,
  kLibrary
};

class KvCacheTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    std::string parent = GetParam();
    if (parent == "TMPDIR") {
      const char* tmp = std::getenv("TMPDIR");
      parent = tmp && *tmp ? tmp : "/tmp";
    }
    struct statfs fs {};
    if (statfs(parent.c_str(), &fs) != 0) GTEST_SKIP() << parent << ": " << std::strerror(errno);
    if (parent == "/dev/shm" && fs.f_type != TMPFS_MAGIC)
      GTEST_SKIP() << "/dev/shm is not tmpfs here";
    dir_ = kolvtest::MakeTempDir("kvcache", parent);
    ASSERT_FALSE(dir_.empty()) << std::strerror(errno);
    path_ = dir_ + "/kolvinfo.conf";
  }
  void TearDown() override {
    kolvsys::KvCacheSetClock(nullptr);
    if (dir_.empty()) return;
    ASSERT_TRUE(kolvtest::RemoveTree(dir_));
  }

  // Puts the cache on the test's clock, 10 s after the file's newest time (past every
  // margin, so a read now is kept without waiting); returns that moment.
  int64_t ClockTrustingTheFile() const {
    struct stat st {};
    EXPECT_EQ(stat(path_.c_str(), &st), 0);
    return kolvsys_testing::CacheClockTrusting(st);
  }
  // k's whole value (Get() cuts it to 63 bytes).
  std::string GetWhole() const {
    std::string value;
    bool found = false;
    EXPECT_EQ(kolvsys::KvGet(path_, "k", &value, &found), 0);
    EXPECT_TRUE(found);
    return value;
  }
  // Reads k twice at the clock's moment: the second read must come from the snapshot
  // that the first one made.
  std::string GetIntoCache() const {
    const std::string first = GetWhole();
    const uint64_t hits = KvCacheHits();
    EXPECT_EQ(GetWhole(), first);
    EXPECT_EQ(KvCacheHits(), hits + 1) << "the read was not kept: the test shows nothing";
    return first;
  }
  // The offset of k's value in Text(value).
  static size_t ValueOffset(const std::string& value) {
    return Text(value).size() - value.size() - 2;
  }

  // A file of many lines whose last one is k="<value>".
  static std::string Text(const std::string& value) {
    std::string text;
    for (int i = 0; i < 200; ++i) text += "other" + std::to_string(i) + "=\"some setting\"\n";
    return text + "k=\"" + value + "\"\n";
  }
  std::string Get() const {
    char buf[64] = "";
    EXPECT_EQ(ORVACFileGetKeyValue(path_.c_str(), "k", buf, sizeof buf, 0), 0);
    return buf;
  }
  void Replace(const std::string& text) const {
    const std::string tmp = dir_ + "/new";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(text.data(), 1, text.size(), f);
    ASSERT_EQ(std::fclose(f), 0);
    ASSERT_EQ(rename(tmp.c_str(), path_.c_str()), 0);
  }
  void WriteInPlace(const std::string& text, bool truncate) const {
    const int fd = open(path_.c_str(), O_WRONLY | (truncate ? O_TRUNC : 0));
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    close(fd);
  }
  void Change(Foreign how, const std::string& value) const {
    switch (how) {
      case Foreign::kInPlaceSameSize:
        return WriteInPlace(Text(value), false);
      case Foreign::kInPlaceOtherSize:
        return WriteInPlace(Text(value + "-longer"), true);
      case Foreign::kRenameSameSize:
        return Replace(Text(value));
      case Foreign::kRenameOtherSize:
        return Replace(Text(value + "-longer"));
      case Foreign::kTimesPutBack: {
        struct stat before {};
        ASSERT_EQ(stat(path_.c_str(), &before), 0);
        WriteInPlace(Text(value), false);
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
        return;
      }
      case Foreign::kLibrary:
        ASSERT_EQ(ORVACFileSetKeyValue(path_.c_str(), "k", value.c_str(), 0), 0);
        return;
    }
  }
  static std::string Expected(Foreign how, const std::string& value) {
    return how == Foreign::kInPlaceOtherSize || how == Foreign::kRenameOtherSize ? value + "-longer"
                                                                                 : value;
  }

  std::string dir_, path_;
};

// Lock step: each change is made, then read at once; between rounds the file rests a
// random while, often past the cache's margin, so that many reads before a change
// come from the cache.
TEST_P(KvCacheTest, EveryChangeIsSeenByTheNextRead) {
  const Foreign kinds[] = {Foreign::kInPlaceSameSize, Foreign::kInPlaceOtherSize,
                           Foreign::kRenameSameSize,  Foreign::kRenameOtherSize,
                           Foreign::kTimesPutBack,    Foreign::kLibrary};
  Replace(Text("v0000"));
  // A filesystem whose times come in whole milliseconds (e.g. a kernel's coarse clock
  // on a tick boundary) gets the cache's 3 s margin, longer than these rests: then no
  // read may come from the cache, and only that every change is seen is checked.
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  const bool coarse = st.st_mtim.tv_nsec % 1'000'000 == 0 && st.st_ctim.tv_nsec % 1'000'000 == 0;
  std::mt19937 rng(777);
  std::uniform_int_distribution<int> rest_ms(0, 200), kind(0, 5);
  const uint64_t hits_before = KvCacheHits();
  int cached_before_change = 0;
  for (int round = 1; round <= 24; ++round) {
    usleep(static_cast<useconds_t>(rest_ms(rng)) * 1000);
    // Two reads: the first may fill the cache, the second may be answered from it.
    const std::string before = Get();
    const uint64_t hits = KvCacheHits();
    ASSERT_EQ(Get(), before);
    if (KvCacheHits() > hits) ++cached_before_change;
    const Foreign how = round <= 6 ? kinds[round - 1] : kinds[kind(rng)];
    char value[8];
    std::snprintf(value, sizeof value, "v%04d", round);
    Change(how, value);
    ASSERT_EQ(Get(), Expected(how, value))
        << "round " << round << ", change " << static_cast<int>(how);
    // And again at once, inside the timestamp tick of the change just read.
    std::snprintf(value, sizeof value, "w%04d", round);
    Change(Foreign::kInPlaceSameSize, value);
    ASSERT_EQ(Get(), value) << "round " << round << ", a second change within one tick";
  }
  if (coarse) return;
  EXPECT_GT(KvCacheHits(), hits_before) << "no read came from the cache: the test shows nothing";
  EXPECT_GT(cached_before_change, 0);
}

// Another process changes the file as fast as it can while this one reads: a read
// never goes back to an older value, and after the last change it reads that.
TEST_P(KvCacheTest, ConcurrentForeignWriterNeverReadsBack) {
  // Each value twice: a read that overlaps a write in place may see it half done, and
  // then its halves differ.
  Replace(Text("00000-00000"));
  usleep(150 * 1000);  // trusted: reads start from the cache
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (int i = 1; i <= 3000; ++i) {
      char value[16];
      std::snprintf(value, sizeof value, "%05d-%05d", i, i);
      const std::string text = Text(value);
      const int fd = open(path_.c_str(), O_WRONLY);
      if (fd < 0 || pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
        _exit(1);
      close(fd);
      if (i % 500 == 0) usleep(120 * 1000);  // long enough to be trusted again
    }
    _exit(0);
  }
  int last = 0, status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    const std::string v = Get();
    if (v.size() != 11 || v.compare(0, 5, v, 6, 5) != 0) continue;
    const int n = std::atoi(v.c_str());
    ASSERT_GE(n, last) << "read back from " << last << " to " << n;
    last = n;
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Get(), "03000-03000");
}

// fork() while another thread reads through the cache: the child's reads neither hang
// on a lock that thread held nor share the parent's clock watch.
TEST_P(KvCacheTest, ForkWhileAnotherThreadReads) {
  KOLV_SKIP_IF(kolvtest::ThreadedForkReason());
  Replace(Text("v0000"));
  usleep(150 * 1000);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) Get();
  });
  std::string failed;  // how the first child that failed ended
  for (int i = 0; i < 100 && failed.empty(); ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(3);  // a child that hangs ends, and fails
      char buf[16] = "";
      _exit(ORVACFileGetKeyValue(path_.c_str(), "k", buf, sizeof buf, 0) == 0 &&
                    std::strcmp(buf, "v0000") == 0
                ? 0
                : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status))
      failed = "child " + std::to_string(i) + " ended by signal " +
               std::to_string(WTERMSIG(status)) + (WTERMSIG(status) == SIGALRM ? " (it hung)" : "");
    else if (WEXITSTATUS(status) != 0)
      failed = "child " + std::to_string(i) + " read no \"v0000\"";
  }
  stop = true;
  reader.join();
  EXPECT_EQ(failed, "");
}

// A snapshot of a file that not everyone may read is never served to another user: the
// process reads it as root, then acts as nobody (in a child, which starts with no
// snapshot); one that all may read still is.
TEST_P(KvCacheTest, SnapshotOfAPrivateFileIsServedOnlyToItsReader) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user takes root";
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  struct Case {
    mode_t mode;
    int rc;       // of the read as nobody
    bool served;  // from the snapshot
  };
  const Case cases[] = {{0600, -EACCES, false}, {0640, -EACCES, false}, {0644, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    Replace(Text("v1"));
    ASSERT_EQ(chmod(path_.c_str(), c.mode), 0);
    ClockTrustingTheFile();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string value;
      bool found = false;
      for (int i = 0; i < 2; ++i)
        if (kolvsys::KvGet(path_, "k", &value, &found) != 0 || value != "v1") _exit(2);
      if (KvCacheHits() == 0) _exit(3);  // the second read was not kept
      if (setegid(65534) != 0 || seteuid(65534) != 0) _exit(4);
      if (faccessat(AT_FDCWD, dir_.c_str(), X_OK, AT_EACCESS) != 0) _exit(77);
      const uint64_t hits = KvCacheHits();
      value.clear();
      const int rc = kolvsys::KvGet(path_, "k", &value, &found);
      const bool served = KvCacheHits() == hits + 1;
      _exit(rc == c.rc && served == c.served && (rc != 0 || value == "v1") ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << dir_ << " cannot be searched by nobody";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: not read, 3: not kept, 4: no seteuid, 5: wrong";
  }
}

// A snapshot is served up to kKvCacheMaxAgeNs after its read began and never later,
// whatever the file's times say; a clock behind the read serves nothing either.
TEST_P(KvCacheTest, SnapshotIsServedAtMostTheMaxAgeAfterItsRead) {
  const struct {
    const char* name;
    int64_t age_ns;
    bool served;
  } cases[] = {
      {.name = "at once", .age_ns = 0, .served = true},
      {.name = "at the bound", .age_ns = kKvCacheMaxAgeNs, .served = true},
      {.name = "1 ns past the bound", .age_ns = kKvCacheMaxAgeNs + 1, .served = false},
      {.name = "an hour on", .age_ns = 3600'000'000'000, .served = false},
      {.name = "the clock 1 ns behind the read", .age_ns = -1, .served = false},
  };
  Replace(Text("v0000"));
  for (const auto& c : cases) {
    const int64_t read_at = ClockTrustingTheFile();  // drops every snapshot
    ASSERT_EQ(Get(), "v0000") << c.name;
    g_cache_now_ns = read_at + c.age_ns;
    const uint64_t hits = KvCacheHits();
    ASSERT_EQ(Get(), "v0000") << c.name;
    EXPECT_EQ(KvCacheHits() - hits, c.served ? 1u : 0u) << c.name;
  }
}

// A writer through a shared mapping: tmpfs never dates its writes, ext4 only at the first
// write to a page after writeback, so stat() may never show it. The page is written
// once before the read (dated then), the new value after the read: a read once the
// snapshot is older than its bound sees it.
TEST_P(KvCacheTest, SharedMappingWriterIsSeenWithinTheMaxAge) {
  Replace(Text("v0000"));
  const int fd = open(path_.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const size_t size = Text("v0000").size();
  void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  ASSERT_NE(map, MAP_FAILED) << std::strerror(errno);
  volatile char* bytes = static_cast<char*>(map);
  bytes[0] = bytes[0];  // the page's first write: the kernel dates the file now
  const int64_t read_at = ClockTrustingTheFile();
  EXPECT_EQ(GetIntoCache(), "v0000");
  for (size_t i = 0; i < 5; ++i) bytes[ValueOffset("v0001") + i] = "v0001"[i];
  g_cache_now_ns = read_at + kKvCacheMaxAgeNs + 1;
  EXPECT_EQ(Get(), "v0001");
  ASSERT_EQ(munmap(map, size), 0);
}

// A write(2) that stalls half way: the kernel dates a write when it begins, so a read
// during the stall is kept with the times that the file keeps once the write is done.
// The writer's source buffer ends in a page that userfaultfd holds back until the read
// is kept; the read after the write returned, once the snapshot is older than its
// bound, sees the whole new value.
TEST_P(KvCacheTest, StalledWriteIsSeenWithinTheMaxAge) {
  const int uffd = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC));
  if (uffd < 0) GTEST_SKIP() << "userfaultfd is not permitted here: " << std::strerror(errno);
  struct UffdCloser {
    int fd;
    ~UffdCloser() { close(fd); }
  } uffd_closer{uffd};
  struct uffdio_api api {};
  api.api = UFFD_API;
  ASSERT_EQ(ioctl(uffd, UFFDIO_API, &api), 0) << std::strerror(errno);

  // One line whose value runs across the first page's end: old 'o's, new 'n's.
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const auto line = [&](char c) { return "k=\"" + std::string(page + 100, c) + "\"\n"; };
  const std::string old_text = line('o'), new_text = line('n');
  Replace(old_text);
  void* src_map =
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(src_map, MAP_FAILED) << std::strerror(errno);
  char* src = static_cast<char*>(src_map);
  std::memcpy(src, new_text.data(), page);  // the first page is there, the second is not
  struct uffdio_register reg {};
  reg.range.start = reinterpret_cast<uintptr_t>(src + page);
  reg.range.len = page;
  reg.mode = UFFDIO_REGISTER_MODE_MISSING;
  ASSERT_EQ(ioctl(uffd, UFFDIO_REGISTER, &reg), 0) << std::strerror(errno);

  const int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  std::atomic<ssize_t> written{-2};
  std::thread writer([&] { written = pwrite(fd, src, new_text.size(), 0); });
  // Whatever ends the test, the writer is let go (closing the descriptor wakes it) and
  // joined, the mapping and the file closed.
  struct Cleanup {
    std::function<void()> f;
    ~Cleanup() { f(); }
  } cleanup{[&] {
    if (uffd_closer.fd >= 0) close(std::exchange(uffd_closer.fd, -1));
    writer.join();
    close(fd);
    munmap(src_map, 2 * page);
  }};

  // The writer's fault on the second page: the write has begun and waits.
  struct pollfd pfd {};
  pfd.fd = uffd;
  pfd.events = POLLIN;
  ASSERT_EQ(poll(&pfd, 1, 60'000), 1) << "the write did not stall on its source buffer";
  struct uffd_msg msg {};
  ASSERT_EQ(read(uffd, &msg, sizeof msg), static_cast<ssize_t>(sizeof msg));
  ASSERT_EQ(msg.event, UFFD_EVENT_PAGEFAULT);

  // Read during the stall, and kept.
  const int64_t read_at = ClockTrustingTheFile();
  const std::string during = GetIntoCache();
  EXPECT_NE(during, std::string(page + 100, 'n')) << "the write did not stall";

  // The rest of the source: the write goes on and returns.
  std::unique_ptr<char[]> rest(new char[page]());
  std::memcpy(rest.get(), new_text.data() + page, new_text.size() - page);
  struct uffdio_copy copy {};
  copy.dst = reinterpret_cast<uintptr_t>(src + page);
  copy.src = reinterpret_cast<uintptr_t>(rest.get());
  copy.len = page;
  ASSERT_EQ(ioctl(uffd, UFFDIO_COPY, &copy), 0) << std::strerror(errno);
  close(std::exchange(uffd_closer.fd, -1));
  writer.join();
  cleanup.f = [&] {
    close(fd);
    munmap(src_map, 2 * page);
  };
  ASSERT_EQ(written.load(), static_cast<ssize_t>(new_text.size())) << std::strerror(errno);
  ASSERT_EQ(kolvtest::ReadFile(path_), new_text);

  g_cache_now_ns = read_at + kKvCacheMaxAgeNs + 1;
  EXPECT_EQ(GetWhole(), std::string(page + 100, 'n'));
}

INSTANTIATE_TEST_SUITE_P(Filesystems, KvCacheTest, ::testing::Values("TMPDIR", "/dev/shm"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           return std::string(i.param[0] == '/' ? "Tmpfs" : "TmpDir");
                         });

}  // namespace
