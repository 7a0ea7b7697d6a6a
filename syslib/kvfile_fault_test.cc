// SPDX-License-Identifier: Apache-2.0
// The key-value file under faults: every write, fsync, rename and close that a write
// makes failing in turn (link-time wrappers of this test program: -Wl,--wrap), short
// writes, and in the sandbox a full and a read-only file system. Each time the file
// holds the old or the new content whole, nothing is left beside it, the error reaches
// the caller (but for the folder's fsync after the rename: the value is stored, the
// write succeeds and a warning says it may not survive a power cut), and the next write
// succeeds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kolv_sys.h"
#include "sandbox.h"
#include "syslog_capture.h"
#include "temp_dir.h"

extern "C" {
ssize_t __real_write(int fd, const void* buf, size_t n);
int __real_fsync(int fd);
int __real_rename(const char* from, const char* to);
int __real_close(int fd);
}

namespace {

enum Kind { kWrite, kFsync, kRename, kClose, kKinds };
const char* const kKindNames[] = {"write", "fsync", "rename", "close"};

// What the wrappers do while armed: fail the nth call of one kind with `err`, or make
// every write short.
struct Shim {
  bool armed = false;
  int kind = -1;
  int nth = 0;
  int err = EIO;
  bool short_writes = false;
  int seen[kKinds] = {};
  bool fired = false;
  bool fired_on_written_file = false;  // the failed close was of a descriptor open for writing
  bool fired_on_folder = false;        // the failed fsync was of a folder
};
Shim g_shim;

bool Fail(Kind k) {
  if (!g_shim.armed) return false;
  if (++g_shim.seen[k] != g_shim.nth || g_shim.kind != k) return false;
  g_shim.fired = true;
  return true;
}

}  // namespace

extern "C" ssize_t __wrap_write(int fd, const void* buf, size_t n) {
  if (Fail(kWrite)) {
    errno = g_shim.err;
    return -1;
  }
  if (g_shim.armed && g_shim.short_writes && n > 7) n = 7;
  return __real_write(fd, buf, n);
}

extern "C" int __wrap_fsync(int fd) {
  struct stat st {};
  const bool folder = g_shim.armed && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  if (Fail(kFsync)) {
    g_shim.fired_on_folder = folder;
    errno = g_shim.err;
    return -1;
  }
  return __real_fsync(fd);
}

extern "C" int __wrap_rename(const char* from, const char* to) {
  if (Fail(kRename)) {
    errno = g_shim.err;
    return -1;
  }
  return __real_rename(from, to);
}

// As Linux does: the descriptor is released even when close reports an error.
extern "C" int __wrap_close(int fd) {
  const int flags = g_shim.armed ? fcntl(fd, F_GETFL) : 0;
  if (Fail(kClose)) {
    g_shim.fired_on_written_file = flags >= 0 && (flags & O_ACCMODE) == O_WRONLY;
    __real_close(fd);
    errno = g_shim.err;
    return -1;
  }
  return __real_close(fd);
}

namespace {

constexpr char kOld[] = "k=\"old\"\nother=\"kept\"\n";
constexpr char kNew[] = "k=\"new\"\nother=\"kept\"\n";

class KvFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kolvtest::MakeTempDir("kvfault");
    ASSERT_FALSE(dir_.empty()) << std::strerror(errno);
    path_ = dir_ + "/kolvinfo.conf";
  }
  void TearDown() override {
    g_shim = Shim();
    umount2(dir_.c_str(), MNT_DETACH);  // the file system tests mount one here
    ASSERT_TRUE(kolvtest::RemoveTree(dir_));
  }
  std::string Read() const { return kolvtest::ReadFile(path_); }
  void Reset(const std::string& content) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
  }
  // The names in the folder, sorted.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // One write of k="new" with the shim armed as given; its result and errno.
  int WriteArmed(int kind, int nth, int err, int* saved_errno) {
    Shim s;
    s.armed = true;
    s.kind = kind;
    s.nth = nth;
    s.err = err;
    g_shim = s;
    errno = 0;
    const int rc = ORVACFileSetKeyValue(path_.c_str(), "k", "new", 0);
    *saved_errno = errno;
    g_shim.armed = false;
    return rc;
  }

  std::string dir_, path_;
};

// Every failure point of a write, in turn.
TEST_F(KvFaultTest, EachFailingCallLeavesOldOrNewAndIsReported) {
  const std::vector<std::string> entries = {"kolvinfo.conf", "kolvinfo.conf.lock"};
  struct Case {
    Kind kind;
    int err;
  } cases[] = {
      {.kind = kWrite, .err = EIO},  {.kind = kWrite, .err = ENOSPC},
      {.kind = kFsync, .err = EIO},  {.kind = kFsync, .err = EROFS},
      {.kind = kRename, .err = EIO}, {.kind = kRename, .err = EROFS},
      {.kind = kClose, .err = EIO},  {.kind = kClose, .err = ENOSPC},
  };
  int folder_syncs_failed = 0;
  for (const Case& c : cases) {
    // How many calls of this kind a write makes.
    Reset(kOld);
    int err = 0;
    ASSERT_EQ(WriteArmed(-1, 0, 0, &err), 0);
    const int calls = g_shim.seen[c.kind];
    ASSERT_GT(calls, 0) << kKindNames[c.kind];
    for (int nth = 1; nth <= calls; ++nth) {
      SCOPED_TRACE(std::string(kKindNames[c.kind]) + " #" + std::to_string(nth) + " failing with " +
                   std::strerror(c.err));
      Reset(kOld);
      kolvfake::ClearLogs();
      const int rc = WriteArmed(c.kind, nth, c.err, &err);
      ASSERT_TRUE(g_shim.fired);
      const std::string now = Read();
      EXPECT_TRUE(now == kOld || now == kNew) << "torn: " << now;
      if (rc == 0) {
        EXPECT_EQ(now, kNew);
      }
      int warnings = 0;
      for (const kolvfake::LogEntry& e : kolvfake::Logs())
        if (e.priority == LOG_WARNING &&
            e.message.find("may not survive a power cut") != std::string::npos &&
            e.message.find(std::strerror(c.err)) != std::string::npos)
          ++warnings;
      if (g_shim.fired_on_folder) {
        // After the rename every reader sees the new value: stored, said in words.
        ++folder_syncs_failed;
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(now, kNew);
        EXPECT_EQ(warnings, 1);
      } else if (c.kind != kClose || g_shim.fired_on_written_file) {
        // A failure that can lose data is reported; the close of a descriptor only read
        // (the file read back, the folder synced, the lock) cannot.
        EXPECT_EQ(warnings, 0);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(err, c.err);
      }
      EXPECT_EQ(Entries(), entries);
      // The store stays usable.
      ASSERT_EQ(ORVACFileSetKeyValue(path_.c_str(), "k", "after", 0), 0);
      char buf[16] = "";
      ASSERT_EQ(ORVACFileGetKeyValue(path_.c_str(), "other", buf, sizeof buf, 0), 0);
      EXPECT_STREQ(buf, "kept");
    }
  }
  EXPECT_GT(folder_syncs_failed, 0) << "no case failed the folder's fsync";
}

TEST_F(KvFaultTest, ShortWritesStillWriteTheWholeFile) {
  Reset(kOld);
  g_shim = Shim();
  g_shim.armed = true;
  g_shim.short_writes = true;
  const std::string big(5000, 'v');
  const int rc = ORVACFileSetKeyValue(path_.c_str(), "k", big.c_str(), 0);
  g_shim.armed = false;
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(Read(), "k=\"" + big + "\"\nother=\"kept\"\n");
}

// A real file system that fills up, then turns read-only (tmpfs in the sandbox).
TEST_F(KvFaultTest, FullAndReadOnlyFileSystems) {
  KOLV_REQUIRE_SANDBOX();
  ASSERT_EQ(mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
  ASSERT_EQ(ORVACFileSetKeyValue(path_.c_str(), "k", "old", 0), 0);
  ASSERT_EQ(ORVACFileSetKeyValue(path_.c_str(), "other", "kept", 0), 0);
  ASSERT_EQ(Read(), kOld);
  {
    const int fd = open((dir_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    close(fd);
  }
  errno = 0;
  EXPECT_EQ(ORVACFileSetKeyValue(path_.c_str(), "k", std::string(8192, 'n').c_str(), 0), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(Read(), kOld);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"filler", "kolvinfo.conf", "kolvinfo.conf.lock"}));
  ASSERT_EQ(unlink((dir_ + "/filler").c_str()), 0);
  EXPECT_EQ(ORVACFileSetKeyValue(path_.c_str(), "k", "new", 0), 0);
  EXPECT_EQ(Read(), kNew);

  ASSERT_EQ(mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  errno = 0;
  EXPECT_EQ(ORVACFileSetKeyValue(path_.c_str(), "k", "later", 0), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(ORVACFileSetKeyValue((dir_ + "/fresh.conf").c_str(), "k", "v", 0), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(Read(), kNew);
  char buf[16] = "";
  EXPECT_EQ(ORVACFileGetKeyValue(path_.c_str(), "k", buf, sizeof buf, 0), 0);
  EXPECT_STREQ(buf, "new");
}

}  // namespace
