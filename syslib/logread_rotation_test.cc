// SPDX-License-Identifier: Apache-2.0
// The system log reader while the log rotates beside it, on tmpfs and on ext4 (an image
// loop-mounted in the test's sandbox): no line twice, no line lost without the gap
// flag, no gap flag without a lost line; positions into a file whose inode number went
// to a new file, or that was emptied and written anew, are flagged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sandbox.h"
#include "status.h"
#include "util.h"

namespace {

constexpr int kRotations = 5000;
constexpr int kLinesPerFile = 48;
constexpr int kKept = 10;  // messages.0 .. messages.9, as busybox syslogd -b 10

struct Fs {
  const char* name;
  bool reuses_inodes;  // a new file gets the inode number of one just removed
};

// A folder on a file system of its own, in the sandbox: tmpfs, or ext4 on a loop device.
class LogReadRotationTest : public ::testing::TestWithParam<Fs> {
 protected:
  void SetUp() override {
    KOLV_REQUIRE_SANDBOX();
    base_ = kolvtest::MakeTempDir("logrot");
    ASSERT_FALSE(base_.empty()) << std::strerror(errno);
    ASSERT_EQ(mount("tmpfs", base_.c_str(), "tmpfs", 0, "size=64m"), 0) << std::strerror(errno);
    base_mounted_ = true;
    dir_ = base_ + "/log";
    ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0) << std::strerror(errno);
    if (std::string(GetParam().name) == "ext4") {
      if (geteuid() != 0) GTEST_SKIP() << "ext4 needs root for a loop device";
      if (kolvtest::Sh("command -v mkfs.ext4 >/dev/null") != 0)
        GTEST_SKIP() << "mkfs.ext4 is not installed (Debian package e2fsprogs)";
      const std::string image = base_ + "/fs.img";
      ASSERT_EQ(kolvtest::Sh("truncate -s 32M " + image + " && mkfs.ext4 -q -F " + image +
                             " >/dev/null 2>&1"),
                0);
      if (kolvtest::Sh("mount -o loop " + image + " " + dir_ + " 2>/dev/null") != 0)
        GTEST_SKIP() << "no loop device to mount an ext4 image on";
      dir_mounted_ = true;
    } else {
      ASSERT_EQ(mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=16m"), 0) << std::strerror(errno);
      dir_mounted_ = true;
    }
    path_ = dir_ + "/messages";
  }
  void TearDown() override {
    // The loop device goes with its mount (mount -o loop sets it to clear itself).
    if (dir_mounted_) {
      EXPECT_EQ(umount2(dir_.c_str(), 0), 0) << std::strerror(errno);
    }
    if (base_mounted_) {
      EXPECT_EQ(umount2(base_.c_str(), 0), 0) << std::strerror(errno);
    }
    if (!base_.empty()) {
      EXPECT_EQ(rmdir(base_.c_str()), 0) << std::strerror(errno);
    }
  }

  std::string Name(int i) const { return i < 0 ? path_ : path_ + "." + std::to_string(i); }

  void Put(const std::string& name, const std::string& text, int flags = O_APPEND) const {
    kolvsys::UniqueFd fd(open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644));
    ASSERT_TRUE(fd.valid()) << name << ": " << std::strerror(errno);
    ASSERT_EQ(write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  struct Result {
    int lines;
    std::string text;
    KOLVLogPos end;
    uint32_t flags;
  };
  Result Read(const KOLVLogPos* from) const {
    std::vector<char> buf(1 << 20);
    Result r{};
    r.lines = kolvsys::ReadLog(path_, from, 100000, buf.data(), buf.size(), &r.end, &r.flags);
    if (r.lines >= 0) r.text = buf.data();
    return r;
  }

  std::string base_, dir_, path_;
  bool base_mounted_ = false, dir_mounted_ = false;
};

// The writer: numbered lines, and every kLinesPerFile lines a rotation as busybox
// syslogd does it (messages.8 -> .9, ..., messages -> .0, then a new messages).
void WriteAndRotate(const std::string& path, std::atomic<long>* last_seq,
                    std::atomic<int>* rotations, std::string* error) {
  const auto name = [&path](int i) { return path + "." + std::to_string(i); };
  long seq = 0;
  for (int r = 0; r < kRotations; ++r) {
    kolvsys::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!fd.valid()) {
      *error = std::string("open: ") + std::strerror(errno);
      return;
    }
    for (int i = 0; i < kLinesPerFile; ++i, ++seq) {
      char line[96];
      const int n =
          std::snprintf(line, sizeof line,
                        "Dec 26 03:00:00 router user.info test: seq %010ld rot %05d\n", seq, r);
      if (write(fd.get(), line, static_cast<size_t>(n)) != n) {
        *error = std::string("write: ") + std::strerror(errno);
        return;
      }
      last_seq->store(seq);
    }
    for (int i = kKept - 1; i > 0; --i) rename(name(i - 1).c_str(), name(i).c_str());
    rename(path.c_str(), name(0).c_str());
    rotations->store(r + 1);
  }
}

// The sequence numbers of the lines of a text; -1 for a line that is not one.
std::vector<long> Seqs(const std::string& text) {
  std::vector<long> out;
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    const std::string line = text.substr(at, nl - at);
    const size_t s = line.find(" seq ");
    out.push_back(s == std::string::npos ? -1 : std::atol(line.c_str() + s + 5));
    at = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

TEST_P(LogReadRotationTest, AnswersAreSnapshotsWhileTheLogRotates) {
  std::atomic<long> written{-1};
  std::atomic<int> rotations{0};
  std::string writer_error;
  std::thread writer(WriteAndRotate, path_, &written, &rotations, &writer_error);

  long last = -1;  // the last line seen
  KOLVLogPos cursor{0, 0};
  int answers = 0, gaps = 0, busy = 0, moved = 0, gone = 0, failures = 0;
  // Until the writer is done and its last line was read (or reported lost).
  for (bool done = false; failures < 10;) {
    const int rotated = rotations.load();
    done = rotated == kRotations;
    const long target = written.load();
    // All zero (no log yet when it was taken) reads the whole kept log, as no position.
    const bool positioned = cursor.qwFile != 0;
    const Result r = Read(&cursor);
    // The position's file (that of the last line seen) was kept all through the read.
    // The file of rotation r becomes .0 when `rotations` turns r + 1 and .9 at r + 10;
    // the renames of the next one remove it, before `rotations` turns r + 11.
    const bool kept = rotations.load() < last / kLinesPerFile + kKept;
    if (r.lines == -EAGAIN) {
      ++busy;
      continue;
    }
    ASSERT_GE(r.lines, 0) << std::strerror(-r.lines);
    ++answers;
    // The position's file was renamed before this read began.
    if (positioned && last / kLinesPerFile < rotated) ++moved;
    EXPECT_EQ(r.flags & KOLV_LOG_TRUNCATED, 0u) << "the bounds hold the whole kept log";
    const std::vector<long> seqs = Seqs(r.text);
    const bool gap = (r.flags & KOLV_LOG_GAP) != 0;
    bool ok = true;
    for (size_t i = 0; i < seqs.size(); ++i)
      if (seqs[i] != (i == 0 ? seqs[0] : seqs[i - 1] + 1) || seqs[i] < 0) ok = false;
    if (!ok) ADD_FAILURE() << "answer " << answers << " is not one run of lines:\n" << r.text;
    if (!seqs.empty()) {
      if (seqs.front() <= last)
        ADD_FAILURE() << "answer " << answers << " repeats lines " << seqs.front() << ".." << last;
      else if (seqs.front() > last + 1 && !gap && positioned)
        ADD_FAILURE() << "answer " << answers << " lost lines " << last + 1 << ".."
                      << seqs.front() - 1 << " without the gap flag";
      else if (seqs.front() == last + 1 && gap && kept)
        ADD_FAILURE() << "answer " << answers << " flags a gap after line " << last
                      << " but none was lost";
      // A position at the very end of a file that is gone cannot tell whether lines
      // followed it there: a gap, lines maybe lost.
      else if (seqs.front() == last + 1 && gap)
        ++gone;
      last = seqs.back();
    } else if (gap) {
      ADD_FAILURE() << "answer " << answers << " flags a gap without a line after it";
    }
    if (!positioned) {
      EXPECT_FALSE(gap) << "no position, no gap";
    }
    gaps += gap ? 1 : 0;
    cursor = r.end;
    if (!ok || ::testing::Test::HasFailure()) ++failures;
    if (done && last >= target) break;
  }
  writer.join();
  ASSERT_EQ(writer_error, "");
  EXPECT_EQ(rotations.load(), kRotations);
  EXPECT_EQ(last, written.load()) << "the last line was read";
  std::printf(
      "%s: %d rotations, %d answers, %d from a position in a renamed file, %d with lost "
      "lines flagged (%d of them from the end of a removed file), %d reads given up "
      "(EAGAIN)\n",
      GetParam().name, rotations.load(), answers, moved, gaps, gone, busy);
}

TEST_P(LogReadRotationTest, PositionsIntoAReusedInodeOrARewrittenFileAreGaps) {
  // A file emptied and written anew in place, longer than before: the position is
  // within its size, but its bytes are others.
  Put(path_, "Dec 26 03:00:01 one\nDec 26 03:00:02 two\n");
  const Result before = Read(nullptr);
  ASSERT_EQ(before.lines, 2);
  Put(path_, "Dec 26 04:00:01 anew, and a longer line than both\nDec 26 04:00:02 next\n", O_TRUNC);
  Result after = Read(&before.end);
  EXPECT_EQ(after.flags, KOLV_LOG_GAP);
  EXPECT_EQ(after.text,
            "Dec 26 04:00:01 anew, and a longer line than both\nDec 26 04:00:02 next\n");
  // Read on from there: nothing new, no gap.
  EXPECT_EQ(Read(&after.end).flags, 0u);
  EXPECT_EQ(Read(&after.end).text, "");

  // The position's file goes and a new one gets its inode number (ext4 gives a new file
  // the lowest free inode).
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  const ino_t ino = st.st_ino;
  ASSERT_EQ(unlink(path_.c_str()), 0);
  Put(path_, "Dec 26 05:00:01 a new file with an old number, long enough to hold it\n");
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  if (GetParam().reuses_inodes) {
    ASSERT_EQ(st.st_ino, ino) << "the inode number was not reused";
  }
  after = Read(&after.end);
  EXPECT_EQ(after.flags, KOLV_LOG_GAP);
  EXPECT_EQ(after.text, "Dec 26 05:00:01 a new file with an old number, long enough to hold it\n");

  // A rotated file removed by hand leaves a hole that no rotation fills: the read does
  // not wait for ever, and the position beyond the hole is a gap (its file's
  // successor is gone).
  Put(path_, "Dec 26 06:00:01 kept\n");
  const Result at = Read(&after.end);
  ASSERT_EQ(at.text, "Dec 26 06:00:01 kept\n");
  ASSERT_EQ(rename(path_.c_str(), Name(1).c_str()), 0);  // .0 missing, .1 there
  Put(path_, "Dec 26 06:00:02 current\n");
  const Result hole = Read(&at.end);
  EXPECT_EQ(hole.flags, KOLV_LOG_GAP);
  EXPECT_EQ(hole.text, "Dec 26 06:00:02 current\n");
}

INSTANTIATE_TEST_SUITE_P(Fs, LogReadRotationTest,
                         ::testing::Values(Fs{"tmpfs", false}, Fs{"ext4", true}),
                         [](const ::testing::TestParamInfo<Fs>& p) { return p.param.name; });

}  // namespace
