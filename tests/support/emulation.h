// SPDX-License-Identifier: Apache-2.0
// What a test program can rely on when it runs under a user-mode emulator (qemu-user
// runs a cross build's tests on this machine). Each probe returns "" when the
// behaviour holds, else the reason a test that needs it skips.
#ifndef KOLV_TESTS_SUPPORT_EMULATION_H_
#define KOLV_TESTS_SUPPORT_EMULATION_H_

#include <errno.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

extern char** environ;

namespace kolvtest {

// posix_spawn reports a program that cannot start (glibc learns of the failed exec
// from its vfork child; qemu-user runs that child as a plain fork and returns 0).
inline std::string SpawnFailureReason() {
  static const std::string reason = [] {
    char path[] = "/nonexistent/kolv-spawn-probe";
    char* argv[] = {path, nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, path, nullptr, nullptr, argv, environ);
    if (rc != 0) return std::string();
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::string("posix_spawn reports no failed exec here (qemu-user)");
  }();
  return reason;
}

// A child forked while other threads run can hang inside qemu-user itself, which
// holds locks of its own across fork; natively it cannot.
inline std::string ThreadedForkReason() {
  return SpawnFailureReason().empty() ? std::string()
                                      : "a fork beside running threads may hang in qemu-user";
}

// rtnetlink's neighbour messages (RTM_GETNEIGH) are not translated by qemu-user: a
// dump fails there; natively it cannot.
inline std::string NeighbourDumpReason() {
  return SpawnFailureReason().empty() ? std::string()
                                      : "qemu-user does not translate rtnetlink neighbour messages";
}

}  // namespace kolvtest

// Skips the current test when `reason_expr` (a probe above) is not empty.
#define KOLV_SKIP_IF(reason_expr)                    \
  do {                                               \
    const std::string kolv_why = (reason_expr);      \
    if (!kolv_why.empty()) GTEST_SKIP() << kolv_why; \
  } while (0)

#endif  // KOLV_TESTS_SUPPORT_EMULATION_H_
