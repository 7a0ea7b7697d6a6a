// SPDX-License-Identifier: Apache-2.0
// The system log reader on temporary files: bounds, positions, rotation, partial lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "status.h"
#include "temp_dir.h"
#include "util.h"

namespace {

class LogReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kolvtest::MakeTempDir("logread");
    ASSERT_FALSE(dir_.empty()) << std::strerror(errno);
    path_ = dir_ + "/messages";
  }
  void TearDown() override { ASSERT_TRUE(kolvtest::RemoveTree(dir_)); }

  void Append(const std::string& text, const std::string& suffix = "") const {
    std::ofstream(path_ + suffix, std::ios::binary | std::ios::app) << text;
  }
  // busybox syslogd's rotation: messages -> messages.0 -> messages.1 ...
  void Rotate(int kept) const {
    for (int i = kept - 1; i > 0; --i)
      std::rename((path_ + "." + std::to_string(i - 1)).c_str(),
                  (path_ + "." + std::to_string(i)).c_str());
    std::rename(path_.c_str(), (path_ + ".0").c_str());
  }

  struct Result {
    int lines;
    std::string text;
    KOLVLogPos end;
    uint32_t flags;
  };
  Result Read(const KOLVLogPos* from, size_t max_lines, size_t size = 4096) const {
    std::vector<char> buf(size, 'x');
    Result r{};
    r.lines = kolvsys::ReadLog(path_, from, max_lines, buf.data(), buf.size(), &r.end, &r.flags);
    if (r.lines >= 0) r.text = buf.data();
    return r;
  }

  std::string dir_, path_;
};

TEST_F(LogReadTest, NewestLinesWithinBothBounds) {
  Append("one\ntwo\nthree\nfour\n");
  struct Case {
    size_t max_lines, size;
    int lines;
    const char* text;
    uint32_t flags;
  } cases[] = {
      // clang-format off
      {.max_lines = 10, .size = 4096, .lines = 4, .text = "one\ntwo\nthree\nfour\n", .flags = 0},
      {.max_lines = 2, .size = 4096, .lines = 2, .text = "three\nfour\n", .flags = KOLV_LOG_TRUNCATED},
      // 11 bytes and the NUL
      {.max_lines = 4, .size = 12, .lines = 2, .text = "three\nfour\n", .flags = KOLV_LOG_TRUNCATED},
      {.max_lines = 4, .size = 11, .lines = 1, .text = "four\n", .flags = KOLV_LOG_TRUNCATED},
      // no whole line fits
      {.max_lines = 4, .size = 3, .lines = 0, .text = "", .flags = KOLV_LOG_TRUNCATED},
      {.max_lines = 0, .size = 4096, .lines = 0, .text = "", .flags = KOLV_LOG_TRUNCATED},
      // clang-format on
  };
  for (const Case& c : cases) {
    const Result r = Read(nullptr, c.max_lines, c.size);
    EXPECT_EQ(r.lines, c.lines) << c.max_lines << "/" << c.size;
    EXPECT_EQ(r.text, c.text) << c.max_lines << "/" << c.size;
    EXPECT_EQ(r.flags, c.flags) << c.max_lines << "/" << c.size;
    EXPECT_EQ(r.end.qwOffset, 19u) << "the end is the end whatever was copied";
  }
}

TEST_F(LogReadTest, FromAPositionOnAndALineBeingWritten) {
  EXPECT_EQ(Read(nullptr, 10).lines, 0) << "no log yet is an empty one";
  Append("a\nb\n");
  const Result first = Read(nullptr, 10);
  ASSERT_EQ(first.text, "a\nb\n");
  EXPECT_EQ(Read(&first.end, 10).text, "") << "nothing new";

  Append("c\nd-half");  // a line being written is left for later
  const Result next = Read(&first.end, 10);
  EXPECT_EQ(next.text, "c\n");
  EXPECT_EQ(next.flags, 0u);
  Append("\n");
  EXPECT_EQ(Read(&next.end, 10).text, "d-half\n");

  // More new lines than asked for: the newest, flagged.
  Append("e\nf\ng\n");
  const Result more = Read(&next.end, 2);
  EXPECT_EQ(more.text, "f\ng\n");
  EXPECT_EQ(more.flags, KOLV_LOG_TRUNCATED);
  EXPECT_EQ(Read(&more.end, 10).text, "");
}

TEST_F(LogReadTest, PositionsOutliveRotationUntilTheirFileGoes) {
  Append("old1\nold2\n");
  const Result at = Read(nullptr, 10);
  Append("old3\n");
  Rotate(2);
  Append("new1\n");
  // Whole log: the rotated file first, then the current one.
  EXPECT_EQ(Read(nullptr, 10).text, "old1\nold2\nold3\nnew1\n");
  // The position is in the rotated file now: the lines after it in both files.
  const Result after = Read(&at.end, 10);
  EXPECT_EQ(after.text, "old3\nnew1\n");
  EXPECT_EQ(after.flags, 0u);

  // Two more rotations with one file kept: the position's file is gone. It stays open
  // meanwhile, so that its inode number cannot go to one of the new files (on ext4 a
  // freed number often does), which the position would then name.
  const kolvsys::UniqueFd gone(open((path_ + ".0").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(gone.valid()) << std::strerror(errno);
  Rotate(1);
  Append("newer\n");
  Rotate(1);
  Append("newest\n");
  const Result gap = Read(&at.end, 10);
  EXPECT_EQ(gap.text, "newer\nnewest\n");
  EXPECT_EQ(gap.flags, KOLV_LOG_GAP);

  // A file emptied and written anew in place: the position is past its end.
  const Result end = Read(nullptr, 10);
  ASSERT_EQ(truncate(path_.c_str(), 0), 0);
  Append("again\n");
  const Result anew = Read(&end.end, 10);
  EXPECT_EQ(anew.text, "again\n");
  EXPECT_EQ(anew.flags, KOLV_LOG_GAP);
}

TEST_F(LogReadTest, PositionsOfTheEarlierFormAreTheInodeAlone) {
  // Pages that read a position before an upgrade still hand it back.
  Append("before\nafter\n");
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  const KOLVLogPos old{static_cast<uint64_t>(st.st_ino), 7};
  const Result r = Read(&old, 10);
  EXPECT_EQ(r.text, "after\n");
  EXPECT_EQ(r.flags, 0u);
  EXPECT_NE(r.end.qwFile, old.qwFile) << "the answer's position is of the new form";
  EXPECT_EQ(Read(&r.end, 10).text, "");
  const KOLVLogPos past{static_cast<uint64_t>(st.st_ino), 100};
  EXPECT_EQ(Read(&past, 10).flags, KOLV_LOG_GAP) << "past the end: emptied and written anew";
}

TEST_F(LogReadTest, ManyChunksAndOddBytes) {
  // Lines across the reader's chunks, an older file without its last newline, a NUL.
  std::string old_lines, new_lines;
  for (int i = 0; i < 300; ++i) old_lines += "older line " + std::to_string(i) + "\n";
  old_lines += "unterminated";
  Append(old_lines, ".0");
  for (int i = 0; i < 2000; ++i)
    new_lines += "line " + std::to_string(i) + " of the current file\n";
  Append(std::string("with\0nul\n", 9) + new_lines);

  const Result tail = Read(nullptr, 3);
  EXPECT_EQ(tail.text,
            "line 1997 of the current file\nline 1998 of the current file\n"
            "line 1999 of the current file\n");
  const Result all = Read(nullptr, 5000, 1 << 20);
  EXPECT_EQ(all.lines, 300 + 1 + 1 + 2000);
  EXPECT_EQ(all.flags, 0u);
  EXPECT_EQ(all.text, old_lines + "\nwith nul\n" + new_lines);
  // The byte bound cuts at a line, across the two files.
  const size_t size = new_lines.size() + 1000;
  const Result some = Read(nullptr, 5000, size);
  EXPECT_EQ(some.flags, KOLV_LOG_TRUNCATED);
  EXPECT_LT(some.text.size(), size);
  EXPECT_GT(some.text.size(), size - 40);
  EXPECT_EQ(some.text.substr(some.text.size() - new_lines.size()), new_lines);
  EXPECT_EQ(some.text.find("older line 0\n"), std::string::npos);
  EXPECT_EQ(all.text.substr(all.text.size() - some.text.size()), some.text);
}

TEST_F(LogReadTest, TheCallRefusesBadArguments) {
  char buf[16];
  EXPECT_EQ(KOLVLogRead(nullptr, 10, nullptr, 16, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(KOLVLogRead(nullptr, 10, buf, 0, nullptr, nullptr), -1);
  EXPECT_EQ(KOLVLogRead(nullptr, 1000000, buf, sizeof buf, nullptr, nullptr), -1);
  // A folder where the log should be is no log file.
  ASSERT_EQ(mkdir(path_.c_str(), 0755), 0);
  EXPECT_EQ(Read(nullptr, 10).lines, -EINVAL);
}

}  // namespace
