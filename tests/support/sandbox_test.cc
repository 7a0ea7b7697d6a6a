// SPDX-License-Identifier: Apache-2.0
// The sandbox's teardown check: what a sandboxed test leaves is named and ended, and
// nothing of it reaches the machine (no process, no file in /tmp).
#include "sandbox.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct Outcome {
  int status = -1;
  std::string err;
};

// The sandboxed program, with KOLVTEST_LEAVE=token when token is not empty.
Outcome RunSandboxed(const std::string& token) {
  const std::string cmd = (token.empty() ? "" : "KOLVTEST_LEAVE=" + token + " ") +
                          KOLVTEST_SANDBOXED + " 2>&1 >/dev/null";
  Outcome r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.err.append(buf.data(), n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Processes whose command line has `token`.
int ProcessesNaming(const std::string& token) {
  int count = 0;
  DIR* d = opendir("/proc");
  while (dirent* e = d ? readdir(d) : nullptr) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string cmd = kolvtest::ReadFile(std::string("/proc/") + e->d_name + "/cmdline");
    if (cmd.find(token) != std::string::npos) ++count;
  }
  if (d) closedir(d);
  return count;
}

TEST(SandboxTest, ATestThatLeavesNothingPasses) {
  const Outcome r = RunSandboxed("");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("processes left"), std::string::npos) << r.err;
}

TEST(SandboxTest, WhatATestLeavesIsNamedEndedAndNeverOutside) {
  const std::string token = "kolvtest-left-" + std::to_string(getpid());
  const Outcome r = RunSandboxed(token);
  if (r.err.find("sandbox not available") != std::string::npos) GTEST_SKIP() << r.err;
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("sandbox: processes left by the tests (ended now): "), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(" sh"), std::string::npos) << r.err;  // sh -c "sleep ...; : TOKEN"
  EXPECT_EQ(ProcessesNaming(token), 0);
  EXPECT_NE(access(("/tmp/" + token).c_str(), F_OK), 0)
      << "/tmp/" << token << " reached the machine";
}

}  // namespace
