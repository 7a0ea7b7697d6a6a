// SPDX-License-Identifier: Apache-2.0
// The `getRemoteMACAddress` method against /sbin/arp fixtures inside the sandbox.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "emulation.h"
#include "macclone_testing.h"

namespace macclone_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr const char* kClient = "10.0.0.2";
constexpr const char* kMacError = "get mac from `arp -nD <IP>` error";
constexpr const char* kUncovered = "Uncovered `arp -nD <IP>` format";

// An /sbin/arp that checks its two arguments, then runs `body`.
void PutArp(const std::string& body, const std::string& address = kClient,
            const char* shell = "/bin/sh") {
  kolvtest::PutFile("/sbin/arp",
                    std::string("#!") + shell + "\n" +
                        "if [ $# -ne 2 ] || [ \"$1\" != -nD ] || [ \"$2\" != '" + address +
                        "' ]; then echo \"arp fixture: bad arguments: $*\" >&2; exit 99; fi\n" +
                        body + "\n",
                    0755);
}

// True while the test process has a child, running or not yet waited for.
bool HasChild() {
  siginfo_t info{};
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

struct ArpCase {
  const char* name = nullptr;
  std::string body{};  // the fixture's script after its argument check
  std::vector<std::string> reports{};
  std::vector<std::string> logs{};
  bool ignoreSigchld = false;  // makes the close's wait fail (ECHILD)
};

class ArpTest : public ModuleTest, public ::testing::WithParamInterface<ArpCase> {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    setenv("REMOTE_ADDR", kClient, 1);
  }
  void TearDown() override {
    signal(SIGCHLD, SIG_DFL);
    unsetenv("REMOTE_ADDR");
  }
};

TEST_P(ArpTest, AnswersTheMacOfTheFirstLine) {
  KOLV_REQUIRE_SANDBOX();
  const ArpCase& c = GetParam();
  PutArp(c.body);
  if (c.ignoreSigchld) signal(SIGCHLD, SIG_IGN);
  kolvfake::RecordingRequest request;
  kolvfake::RecordingResponse response;

  const int fds = OpenFds();
  MACCloneHandler handler(&request, &response);
  const int result = handler.GetRemoteMACAddress();
  EXPECT_EQ(OpenFds(), fds) << "the pipe is closed";
  EXPECT_FALSE(HasChild()) << "the command has ended and been waited for";

  EXPECT_THAT(response.Texts(), ElementsAreArray(c.reports));
  EXPECT_THAT(Logged(), ElementsAreArray(c.logs));
  EXPECT_EQ(result, c.reports.size() == 1 && c.reports[0].rfind("success", 0) == 0 ? 0 : -1);
  EXPECT_THAT(request.calls, IsEmpty());
  EXPECT_THAT(kolvfake::Sys().Texts(), IsEmpty());
}

std::string Mac(const std::string& mac) { return R"(success {"mac":")" + mac + R"("})"; }
const std::string kFailed = "error 4300 null";

INSTANTIATE_TEST_SUITE_P(
    Lines, ArpTest,
    ::testing::Values(
        ArpCase{.name = "BusyboxLine",
                .body = "echo '? (10.0.0.2) at 0a:92:3f:f8:a5:e6 [ether]  on eth1'",
                .reports = {Mac("0a923ff8a5e6")}},
        ArpCase{.name = "LetterCaseKept",
                .body = "echo 'host at 00:11:22:aa:BB:cc more'",
                .reports = {Mac("001122aaBBcc")}},
        ArpCase{.name = "NoSeparators",
                .body = "echo 'at 001122334455'",
                .reports = {Mac("001122334455")}},
        ArpCase{.name = "ColonsAnywhere",
                .body = "echo 'at 0::0:1a:2b3c:4d:5e'",
                .reports = {Mac("001a2b3c4d5e")}},
        ArpCase{.name = "OnlyTwelveDigitsLookedAt",
                .body = "echo 'at 0a1b2c3d4e5f6a-x'",
                .reports = {Mac("0a1b2c3d4e5f")}},
        ArpCase{.name = "AtInsideAWord",
                .body = "echo 'format 00:11:22:33:44:55'",
                .reports = {Mac("001122334455")}},
        ArpCase{.name = "OutputWithoutNewline",
                .body = "printf 'at 001122334455'",
                .reports = {Mac("001122334455")}},
        ArpCase{.name = "Dashes",
                .body = "echo 'at 00-11-22-33-44-55'",
                .reports = {kFailed},
                .logs = {"Wrong mac format, -", kMacError}},
        ArpCase{.name = "TenDigitsThenNewline",
                .body = "echo 'at 0011223344'",
                .reports = {kFailed},
                .logs = {"Wrong mac format, \n", kMacError}},
        ArpCase{.name = "TenDigitsThenEndOfOutput",
                .body = "printf 'at 0011223344'",
                .reports = {kFailed},
                .logs = {"Mac length is not enough", kMacError}},
        ArpCase{.name = "LetterAfterF",
                .body = "echo 'at incomplete'",
                .reports = {kFailed},
                .logs = {"Wrong mac format, o", kMacError}},
        // busybox's answer for an unknown address: the "at" of "match" starts the scan.
        ArpCase{.name = "NoMatchFound",
                .body = "echo 'No match found in 3 entries'",
                .reports = {kFailed},
                .logs = {"Wrong mac format, h", kMacError}},
        ArpCase{.name = "NoHexDigitAfterAt",
                .body = "echo 'at xyz'",
                .reports = {kFailed},
                .logs = {kUncovered, kMacError}},
        ArpCase{.name = "NoAt",
                .body = "echo 'Address HWtype HWaddress Flags Mask Iface'",
                .reports = {kFailed},
                .logs = {kUncovered, kMacError}},
        ArpCase{.name = "CapitalAtIsNoAt",
                .body = "echo 'host AT 00:11:22:33:44:55'",
                .reports = {kFailed},
                .logs = {kUncovered, kMacError}},
        ArpCase{.name = "NoOutput",
                .body = "exit 0",
                .reports = {kFailed},
                .logs = {kUncovered, kMacError}},
        ArpCase{.name = "SecondLineNeverSeen",
                .body = "echo 'Address HWtype HWaddress'; echo 'at 001122334455'",
                .reports = {kFailed},
                .logs = {kUncovered, kMacError}},
        ArpCase{.name = "FirstLineWins",
                .body = "echo 'at 001122334455'; echo 'at 665544332211'",
                .reports = {Mac("001122334455")}},
        // 90 characters, then " at " and the digits: the read stops after 99 characters,
        // in the fifth digit.
        ArpCase{.name = "LongFirstLineCut",
                .body = "printf '%090d at 001122334455\\n' 0",
                .reports = {kFailed},
                .logs = {"Mac length is not enough", kMacError}},
        ArpCase{.name = "ExitStatusIgnored",
                .body = "echo 'at 001122334455'; exit 3",
                .reports = {Mac("001122334455")}},
        ArpCase{.name = "KilledBySignal",
                .body = "echo 'at 001122334455'; kill -KILL $$",
                .reports = {Mac("001122334455")}},
        // Much more output than a pipe holds: the rest is never read, and the command ends
        // on the closed pipe.
        ArpCase{.name = "RestOfOutputNeverRead",
                .body = "echo 'at 001122334455'; head -c 4000000 /dev/zero | tr '\\000' x; echo",
                .reports = {Mac("001122334455")}},
        ArpCase{.name = "CloseFailsAfterSuccess",
                .body = "echo 'at 001122334455'",
                .reports = {Mac("001122334455")},
                .logs = {"pclose error"},
                .ignoreSigchld = true},
        ArpCase{.name = "CloseFailsAfterFailure",
                .body = "echo 'at xyz'",
                .reports = {kFailed},
                .logs = {kUncovered, kMacError, "pclose error"},
                .ignoreSigchld = true}),
    CaseName());

class ArpCommandTest : public ModuleTest {
 protected:
  void TearDown() override { unsetenv("REMOTE_ADDR"); }
};

TEST_F(ArpCommandTest, NoRemoteAddrStartsNothing) {
  KOLV_REQUIRE_SANDBOX();
  // An arp that would answer, to show that it is not run.
  PutArp("echo 'at 001122334455'");
  unsetenv("REMOTE_ADDR");
  kolvfake::RecordingRequest request;
  kolvfake::RecordingResponse response;
  Entry("getRemoteMACAddress")(&request, &response);
  EXPECT_THAT(response.Texts(), ElementsAre("error 4300 null"));
  EXPECT_THAT(Logged(), ElementsAre("get environment variable REMOTE_ADDR failed"));
}

TEST_F(ArpCommandTest, CommandThatCannotStart) {
  KOLV_REQUIRE_SANDBOX();
  KOLV_SKIP_IF(kolvtest::SpawnFailureReason());
  kolvtest::PutFile("/sbin/arp", "#!/bin/sh\necho 'at 001122334455'\n", 0644);
  setenv("REMOTE_ADDR", kClient, 1);
  kolvfake::RecordingRequest request;
  kolvfake::RecordingResponse response;
  Entry("getRemoteMACAddress")(&request, &response);
  EXPECT_THAT(response.Texts(), ElementsAre("error 4300 null"));
  EXPECT_THAT(Logged(), ElementsAre("popen error"));
}

// Blanks and shell syntax in the address reach arp as one argument, and no shell runs.
TEST_F(ArpCommandTest, AddressIsOneArgument) {
  KOLV_REQUIRE_SANDBOX();
  const std::string address = "10.0.0.2 -a; touch /sbin/owned $(id)";
  PutArp("echo 'at 001122334455'", address);
  setenv("REMOTE_ADDR", address.c_str(), 1);
  kolvfake::RecordingRequest request;
  kolvfake::RecordingResponse response;
  Entry("getRemoteMACAddress")(&request, &response);
  EXPECT_THAT(response.Texts(), ElementsAre(R"(success {"mac":"001122334455"})"));
  EXPECT_THAT(Logged(), IsEmpty());
  EXPECT_NE(access("/sbin/owned", F_OK), 0);
}

// A FIFO through which the test releases a waiting fixture.
class Gate {
 public:
  Gate() {
    EXPECT_EQ(mkfifo(kPath, 0600), 0) << std::strerror(errno);
    fd_ = open(kPath, O_RDWR | O_CLOEXEC);  // keeps a writer, so the fixture's open never blocks
    EXPECT_GE(fd_, 0) << std::strerror(errno);
  }
  ~Gate() {
    if (fd_ >= 0) close(fd_);
    unlink(kPath);
  }
  void Open() { EXPECT_EQ(write(fd_, "go\n", 3), 3); }
  static constexpr const char* kPath = "/sbin/kolvtest-arp-gate";

 private:
  int fd_ = -1;
};

struct OrderCase {
  const char* name = nullptr;
  const char* line = nullptr;
  std::vector<std::string> reports{};
};

class ArpOrderTest : public ModuleTest, public ::testing::WithParamInterface<OrderCase> {
 protected:
  void TearDown() override { unsetenv("REMOTE_ADDR"); }
};

// The answer goes to the response while the command still runs; the close comes after.
TEST_P(ArpOrderTest, AnswerBeforeClose) {
  KOLV_REQUIRE_SANDBOX();
  PutArp(std::string("echo '") + GetParam().line + "'\nread -t 20 x < " + Gate::kPath +
             " || echo 'arp fixture: never released' >&2",
         kClient, "/bin/bash");
  Gate gate;
  setenv("REMOTE_ADDR", kClient, 1);
  kolvfake::RecordingRequest request;
  kolvfake::RecordingResponse response;
  std::vector<bool> childAtReport;
  response.onReport = [&] {
    childAtReport.push_back(HasChild());
    gate.Open();
  };
  Entry("getRemoteMACAddress")(&request, &response);
  EXPECT_THAT(response.Texts(), ElementsAreArray(GetParam().reports));
  EXPECT_THAT(childAtReport, ElementsAre(true));
  EXPECT_FALSE(HasChild());
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, ArpOrderTest,
    ::testing::Values(OrderCase{.name = "Success",
                                .line = "at 001122334455",
                                .reports = {R"(success {"mac":"001122334455"})"}},
                      OrderCase{
                          .name = "Failure", .line = "at xyz", .reports = {"error 4300 null"}}),
    CaseName());

void OnAlarm(int) {}

// A read interrupted by a signal (a handler without SA_RESTART) sets the stream's error
// indicator. The fixture signals until the test releases it.
TEST_F(ArpCommandTest, ReadError) {
  KOLV_REQUIRE_SANDBOX();
  PutArp(std::string("for i in $(seq 400); do kill -ALRM $PPID; read -t 0.05 x < ") + Gate::kPath +
             " && exit 0; done\necho 'arp fixture: never released' >&2",
         kClient, "/bin/bash");
  Gate gate;
  struct sigaction action {};
  action.sa_handler = OnAlarm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
  setenv("REMOTE_ADDR", kClient, 1);
  kolvfake::RecordingRequest request;
  kolvfake::RecordingResponse response;
  response.onReport = [&] { gate.Open(); };

  Entry("getRemoteMACAddress")(&request, &response);

  EXPECT_THAT(response.Texts(), ElementsAre("error 4300 null"));
  EXPECT_THAT(Logged(), ElementsAre("read from command /sbin/arp -nD 10.0.0.2 error"));
  sigaction(SIGALRM, &previous, nullptr);
}

}  // namespace
}  // namespace macclone_test
