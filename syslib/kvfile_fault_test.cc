// SPDX-License-Identifier: Apache-2.0
// The key-value file under faults: every write, fsync, rename and close that a write
// makes failing in turn (link-time wrappers: tests/support/io_faults.h), short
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

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "atomic_file.h"
#include "io_faults.h"
#include "kolv_sys.h"
#include "sandbox.h"
#include "syslog_capture.h"
#include "temp_dir.h"

namespace {

using Kind = kolvtest::IoCall;
using kolvtest::kClose;
using kolvtest::kFsync;
using kolvtest::kRename;
using kolvtest::kWrite;
const char* const* const kKindNames = kolvtest::kIoCallNames;
using Shim = kolvtest::IoFaults;
Shim& g_shim = kolvtest::g_io_faults;

}  // namespace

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
  std::vector<std::string> Entries() const { return kolvtest::DirNames(dir_); }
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

// A file made only where none is (ReplaceFileAtomic's create_only): each failing call
// leaves no file or the whole one and nothing beside it; on a file system whose rename
// has no flags, link(2) makes it.
TEST_F(KvFaultTest, AFileMadeOnlyWhereNoneIsIsWholeOrNotThere) {
  kolvsys::ReplaceOptions options;
  options.mode = 0600;
  options.create_only = true;
  int dir_sync = 0;
  options.dir_sync_error = &dir_sync;
  for (bool no_rename_flags : {false, true}) {
    for (Kind kind : {kWrite, kFsync, kRename, kClose}) {
      for (int nth = 1;; ++nth) {
        SCOPED_TRACE(std::string(kKindNames[kind]) + " #" + std::to_string(nth) +
                     (no_rename_flags ? ", rename without flags" : ""));
        unlink(path_.c_str());
        g_shim = Shim();
        g_shim.armed = true;
        g_shim.kind = kind;
        g_shim.nth = nth;
        g_shim.err = EIO;
        g_shim.no_rename_flags = no_rename_flags;
        const int rc = kolvsys::ReplaceFileAtomic(path_, kNew, options);
        g_shim.armed = false;
        const bool exists = access(path_.c_str(), F_OK) == 0;
        EXPECT_EQ(Entries(),
                  exists ? std::vector<std::string>{"kolvinfo.conf"} : std::vector<std::string>{});
        if (exists) {
          EXPECT_EQ(Read(), kNew);
        }
        if (!g_shim.fired) {
          EXPECT_EQ(rc, 0);
          EXPECT_TRUE(exists);
          break;
        }
        if (g_shim.fired_on_folder) {
          EXPECT_EQ(rc, 0);
          EXPECT_EQ(dir_sync, -EIO);
          EXPECT_TRUE(exists);
        } else if (kind != kClose || g_shim.fired_on_written_file) {
          // (a failed close of the folder, only read, loses nothing)
          EXPECT_EQ(rc, -EIO);
          EXPECT_FALSE(exists);
        }
      }
    }
  }
  // A file that is there stays as it is.
  Reset(kOld);
  EXPECT_EQ(kolvsys::ReplaceFileAtomic(path_, kNew, options), -EEXIST);
  EXPECT_EQ(Read(), kOld);
  EXPECT_EQ(Entries(), std::vector<std::string>{"kolvinfo.conf"});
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
