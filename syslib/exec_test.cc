// SPDX-License-Identifier: Apache-2.0
// ORVACExec: exit statuses, signals, arguments passed unchanged, what the child inherits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "emulation.h"
#include "kolv_sys.h"
#include "temp_dir.h"

namespace {

class ExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kolvtest::MakeTempDir("exec");
    ASSERT_FALSE(dir_.empty()) << std::strerror(errno);
    out_ = dir_ + "/out";
  }
  void TearDown() override { ASSERT_TRUE(kolvtest::RemoveTree(dir_)); }
  std::string Out() const { return kolvtest::ReadFile(out_); }
  std::string dir_, out_;
};

TEST_F(ExecTest, ReturnsRawWaitStatusOfExit) {
  for (int code : {0, 1, 7, 255}) {
    const std::string script = "exit " + std::to_string(code);
    int status = ORVACExec("/bin/sh", "-c", script.c_str(), nullptr, nullptr);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), code);
  }
}

TEST_F(ExecTest, ReturnsRawWaitStatusOfSignal) {
  int status = ORVACExec("/bin/sh", "-c", "kill -USR1 $$", nullptr, nullptr);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGUSR1);
}

TEST_F(ExecTest, ArgumentsReachTheProgramUnchanged) {
  const char* args[] = {
      "two words", "it's \"quoted\"",     "a; touch pwned", "$(touch pwned) `id`", "",
      "*",         "back\\slash\nnewline"};
  for (const char* arg : args) {
    // $0 is the output file, $1 the argument under test.
    int status = ORVACExec("/bin/sh", "-c", "cd \"${0%/*}\" && printf %s \"$1\" > \"$0\"",
                           out_.c_str(), arg);
    ASSERT_EQ(status, 0) << arg;
    EXPECT_EQ(Out(), arg);
  }
  EXPECT_NE(access((dir_ + "/pwned").c_str(), F_OK), 0) << "an argument ran as a command";
}

TEST_F(ExecTest, NullArgumentEndsTheList) {
  int status = ORVACExec("/bin/sh", "-c", "exit $#", nullptr, "never passed");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  status = ORVACExec("/bin/sh", "-c", "exit $#", "zero", "one");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  status = ORVACExec("/bin/true", nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(status, 0);
}

TEST_F(ExecTest, CannotStartGivesMinusOne) {
  KOLV_SKIP_IF(kolvtest::SpawnFailureReason());
  const std::string not_exec = dir_ + "/plain";
  std::ofstream(not_exec) << "#!/bin/sh\nexit 0\n";
  const struct {
    std::string path;
    int err;
  } cases[] = {
      {.path = dir_ + "/missing", .err = ENOENT},
      {.path = not_exec, .err = EACCES},
      {.path = dir_, .err = EACCES},
      {.path = "", .err = EINVAL},
  };
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(ORVACExec(c.path.c_str(), "x", nullptr, nullptr, nullptr), -1) << c.path;
    EXPECT_EQ(errno, c.err) << c.path;
  }
  EXPECT_EQ(ORVACExec(nullptr, nullptr, nullptr, nullptr, nullptr), -1);
  // No shell and no search path: a bare name is not looked up.
  EXPECT_EQ(ORVACExec("true", nullptr, nullptr, nullptr, nullptr), -1);
}

TEST_F(ExecTest, ChildGetsDevNullAndNoOtherDescriptor) {
  int leak = open("/dev/zero", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leak, 0);
  int high = dup2(leak, 77);
  ASSERT_EQ(high, 77);
  int status = ORVACExec("/bin/sh", "-c", "readlink /proc/$$/fd/0 > \"$0\"", out_.c_str(), nullptr);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(Out(), "/dev/null\n");
  for (int fd : {leak, high}) {
    const std::string script = "test -e /proc/$$/fd/" + std::to_string(fd);
    status = ORVACExec("/bin/sh", "-c", script.c_str(), nullptr, nullptr);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "fd " << fd << " inherited";
  }
  close(leak);
  close(high);
}

TEST_F(ExecTest, ChildStartsWithDefaultSignals) {
  struct sigaction ign {
  }, old_term{};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGTERM, &ign, &old_term), 0);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  ASSERT_EQ(sigprocmask(SIG_BLOCK, &block, &old_mask), 0);
  int term = ORVACExec("/bin/sh", "-c", "kill -TERM $$; exit 0", nullptr, nullptr);
  int usr2 = ORVACExec("/bin/sh", "-c", "kill -USR2 $$; exit 0", nullptr, nullptr);
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  EXPECT_TRUE(WIFSIGNALED(term) && WTERMSIG(term) == SIGTERM) << term;
  EXPECT_TRUE(WIFSIGNALED(usr2) && WTERMSIG(usr2) == SIGUSR2) << usr2;
}

void OnAlarm(int) {}

TEST_F(ExecTest, WaitSurvivesInterruptingSignals) {
  struct sigaction sa {
  }, old{};
  sa.sa_handler = OnAlarm;  // no SA_RESTART: waitpid sees EINTR
  ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
  itimerval every_ms{{0, 1000}, {0, 1000}}, off{};
  ASSERT_EQ(setitimer(ITIMER_REAL, &every_ms, nullptr), 0);
  int status = ORVACExec("/bin/sh", "-c", "sleep 0.2; exit 3", nullptr, nullptr);
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
}

}  // namespace
