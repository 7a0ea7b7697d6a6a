// SPDX-License-Identifier: Apache-2.0
// main() of test programs whose tests run inside the private sandbox.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "sandbox.h"

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--gtest_list_tests") == 0) listing = true;
  if (!listing) {
    const std::string why = kolvtest::EnterSandbox();
    if (!why.empty())
      std::fprintf(stderr, "sandbox not available, its tests skip: %s\n", why.c_str());
  }
  testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  return kolvtest::LeaveSandbox() != 0 && rc == 0 ? 1 : rc;
}
