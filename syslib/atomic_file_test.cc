// SPDX-License-Identifier: Apache-2.0
// ReplaceFileAtomic's options: the mode exactly, the caller's owner, a file made only
// where none is, and the step that failed. (Its faults: kvfile_fault_test.cc.)
#include "atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace kolvsys {
namespace {

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    umask_was_ = umask(022);
    dir_ = kolvtest::MakeTempDir("atomic");
    ASSERT_FALSE(dir_.empty()) << std::strerror(errno);
    path_ = dir_ + "/file";
  }
  void TearDown() override {
    umask(umask_was_);
    ASSERT_TRUE(kolvtest::RemoveTree(dir_));
  }
  struct stat Stat() const {
    struct stat st {};
    EXPECT_EQ(lstat(path_.c_str(), &st), 0) << std::strerror(errno);
    return st;
  }
  std::vector<std::string> Entries() const { return kolvtest::DirNames(dir_); }

  mode_t umask_was_ = 0;
  std::string dir_, path_;
};

TEST_F(AtomicFileTest, AnExactModeIsTheModeWhateverTheUmaskAndTheOldFileSay) {
  ReplaceOptions exact;
  exact.mode = 0640;
  exact.exact_mode = true;
  umask(077);
  ASSERT_EQ(ReplaceFileAtomic(path_, "1", exact), 0);
  EXPECT_EQ(Stat().st_mode & 07777, 0640u) << "a new file";
  ASSERT_EQ(chmod(path_.c_str(), 0604), 0);
  ASSERT_EQ(ReplaceFileAtomic(path_, "2", exact), 0);
  EXPECT_EQ(Stat().st_mode & 07777, 0640u) << "in place of one of another mode";
  ReplaceOptions kept;  // the default: the old file's mode
  kept.mode = 0600;
  ASSERT_EQ(chmod(path_.c_str(), 0604), 0);
  ASSERT_EQ(ReplaceFileAtomic(path_, "3", kept), 0);
  EXPECT_EQ(Stat().st_mode & 07777, 0604u);
  EXPECT_EQ(kolvtest::ReadFile(path_), "3");
}

TEST_F(AtomicFileTest, TheOldOwnerIsKeptUnlessTheCallerSaysNot) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user takes root";
  ASSERT_EQ(ReplaceFileAtomic(path_, "1", 0644), 0);
  ASSERT_EQ(chown(path_.c_str(), 4321, 4322), 0);
  ASSERT_EQ(ReplaceFileAtomic(path_, "2", ReplaceOptions{}), 0);
  EXPECT_EQ(Stat().st_uid, 4321u);
  EXPECT_EQ(Stat().st_gid, 4322u);
  ReplaceOptions ours;
  ours.keep_owner = false;
  ASSERT_EQ(ReplaceFileAtomic(path_, "3", ours), 0);
  EXPECT_EQ(Stat().st_uid, geteuid());
  EXPECT_EQ(Stat().st_gid, getegid());
}

// create_only: anything at the path (a file, a dangling link, a folder) is -EEXIST with
// nothing written and nothing left; the step that failed is named.
TEST_F(AtomicFileTest, CreateOnlyLeavesWhatIsThereAndTheFailedStepIsNamed) {
  ReplaceOptions create;
  create.create_only = true;
  ReplaceStep step = ReplaceStep::kFolder;
  create.failed_step = &step;
  ASSERT_EQ(ReplaceFileAtomic(path_, "new", create), 0);
  EXPECT_EQ(step, ReplaceStep::kNone);
  EXPECT_EQ(kolvtest::ReadFile(path_), "new");
  ASSERT_EQ(symlink("nowhere", (dir_ + "/link").c_str()), 0);
  ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0755), 0);
  for (const char* name : {"file", "link", "sub"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReplaceFileAtomic(dir_ + "/" + name, "other", create), -EEXIST);
    EXPECT_EQ(step, ReplaceStep::kRename);
  }
  EXPECT_EQ(kolvtest::ReadFile(path_), "new");
  EXPECT_EQ(Entries(), (std::vector<std::string>{"file", "link", "sub"}));

  ReplaceOptions replace;
  replace.failed_step = &step;
  EXPECT_EQ(ReplaceFileAtomic(dir_ + "/none/file", "x", replace), -ENOENT);
  EXPECT_EQ(step, ReplaceStep::kCreate);
  EXPECT_EQ(ReplaceFileAtomic(dir_ + "/sub", "x", replace), -EISDIR);
  EXPECT_EQ(step, ReplaceStep::kRename);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"file", "link", "sub"}));
}

}  // namespace
}  // namespace kolvsys
