// SPDX-License-Identifier: Apache-2.0
#include "util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "syslog_capture.h"

namespace kolvsys {
namespace {

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, ClosesOnceWhenItGoesOrIsReplaced) {
  int a = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int b = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  {
    UniqueFd fd(a);
    UniqueFd moved(std::move(fd));
    EXPECT_FALSE(fd.valid());
    EXPECT_EQ(moved.get(), a);
    moved.reset(b);
    EXPECT_FALSE(IsOpen(a));
    EXPECT_TRUE(IsOpen(b));
  }
  EXPECT_FALSE(IsOpen(b));
}

TEST(UniqueFdTest, ReleaseKeepsTheDescriptorOpen) {
  int a = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(a, 0);
  {
    UniqueFd fd(a);
    EXPECT_EQ(fd.release(), a);
  }
  EXPECT_TRUE(IsOpen(a));
  UniqueFd owner(a);
  EXPECT_EQ(owner.Close(), 0);
  EXPECT_FALSE(IsOpen(a));
  EXPECT_EQ(owner.Close(), 0);  // nothing held: nothing to close
}

// A failed close is reported (a write path counts on it), and only once.
TEST(UniqueFdTest, CloseReportsAFailedClose) {
  const int a = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(a, 0);
  ASSERT_EQ(close(a), 0);  // `a` names no descriptor now
  UniqueFd fd(a);
  EXPECT_EQ(fd.Close(), -EBADF);
  EXPECT_FALSE(fd.valid());
  EXPECT_EQ(fd.Close(), 0);
}

TEST(LogErrnoTest, LogsTheErrorTextAndReturnsTheResult) {
  kolvfake::ClearLogs();
  errno = EAGAIN;
  EXPECT_EQ(LogErrno(-ENOENT, "cannot read %s: %m", "/etc/x"), -ENOENT);
  EXPECT_EQ(errno, EAGAIN);
  ASSERT_EQ(kolvfake::Logs().size(), 1u);
  EXPECT_EQ(kolvfake::Logs()[0].priority, LOG_ERR);
  EXPECT_EQ(kolvfake::Logs()[0].message,
            "cannot read /etc/x: " + std::string(std::strerror(ENOENT)));
}

}  // namespace
}  // namespace kolvsys
