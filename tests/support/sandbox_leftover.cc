// SPDX-License-Identifier: Apache-2.0
// A test program in the sandbox for sandbox_test: with KOLVTEST_LEAVE=TOKEN its test
// leaves a process behind (TOKEN in its command line) and a file in /tmp.
#include <cstdlib>
#include <string>

#include "sandbox.h"

TEST(Sandboxed, MayLeaveAProcessAndAFile) {
  KOLV_REQUIRE_SANDBOX();
  const char* token = std::getenv("KOLVTEST_LEAVE");
  if (!token) return;
  ASSERT_EQ(kolvtest::Sh(std::string("touch /tmp/") + token), 0);
  ASSERT_EQ(kolvtest::Sh(std::string("sh -c 'sleep 300; : ") + token + "' >/dev/null 2>&1 &"), 0);
}
