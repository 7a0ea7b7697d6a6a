// SPDX-License-Identifier: Apache-2.0
// The store's cache never serves a stale value: reads interleaved with writes of other
// programs (in place or by rename, same size or not, times put back) and of the
// library, on disk and on tmpfs, each followed at once by a read that must see it.
#include "kvcache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "emulation.h"
#include "kolv_sys.h"
#include "temp_dir.h"

namespace {

using kolvsys::KvCacheHits;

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
    if (dir_.empty()) return;
    ASSERT_TRUE(kolvtest::RemoveTree(dir_));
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

INSTANTIATE_TEST_SUITE_P(Filesystems, KvCacheTest, ::testing::Values("TMPDIR", "/dev/shm"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           return std::string(i.param[0] == '/' ? "Tmpfs" : "TmpDir");
                         });

}  // namespace
