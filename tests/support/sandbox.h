// SPDX-License-Identifier: Apache-2.0
// A private sandbox for tests that need the system's absolute paths (/sbin/arp,
// /proc/sys/kernel/..., /etc/...) or network interfaces of their own.
//
// The test process enters new mount, network and PID namespaces (a user namespace
// first when not root) before any test runs, and the tests run in the first process of
// the PID namespace, with its own /proc; nothing they mount, write or create there is
// seen outside, and all of it goes away when that process ends, the processes that
// they started included. /tmp is an overlay there: what they write to it stays inside.
#ifndef KOLV_TESTS_SUPPORT_SANDBOX_H_
#define KOLV_TESTS_SUPPORT_SANDBOX_H_

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "temp_dir.h"  // ReadFile

namespace kolvtest {

// Enters the sandbox. Call once from main(), before any thread starts. Returns the
// empty string on success, else why the sandbox is not available. The calling process
// stays outside, waits for the sandbox's first process (which returns from here and
// runs the tests) and ends as it ends.
std::string EnterSandbox();

// Checks, after the tests, that they left no process behind: 0 when none is left,
// else 1 after naming them on stderr (they end with the sandbox). 0 outside it.
int LeaveSandbox();

// True after a successful EnterSandbox().
bool InSandbox();

// Why the sandbox is not available ("" when it is).
const std::string& SandboxUnavailableReason();

// Makes folder `dir` writable inside the sandbox: an overlay over it whose upper layer
// is private to this process, or a new empty tmpfs when `empty` is true. Idempotent.
void MakeWritable(const std::string& dir, bool empty = false);

// Writes `content` to `path` (its folder made writable first) with `mode`.
void PutFile(const std::string& path, const std::string& content, unsigned mode = 0644);

// Runs `command` through /bin/sh; returns its exit status (-1 when it did not exit).
int Sh(const std::string& command);

// The standard output of `command` run through /bin/sh (empty when it cannot start).
std::string ShOut(const std::string& command);

// Polls `done` every 10 ms until it holds or `timeout_ms` have passed; its last result.
bool WaitFor(const std::function<bool()>& done, int timeout_ms);

}  // namespace kolvtest

// Skips the current test with a clear message when the sandbox is not available.
#define KOLV_REQUIRE_SANDBOX()                                                                \
  do {                                                                                        \
    if (!::kolvtest::InSandbox())                                                             \
      GTEST_SKIP() << "needs private namespaces: " << ::kolvtest::SandboxUnavailableReason(); \
  } while (0)

#endif  // KOLV_TESTS_SUPPORT_SANDBOX_H_
