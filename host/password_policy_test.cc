// SPDX-License-Identifier: Apache-2.0
// The policy for new passwords: length in characters, the list of common passwords
// (a small one of the test's own, and the real one the package depends on).
#include "password_policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "test_support.h"

namespace kolvhost {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(PasswordPolicyTest, RefusesShortAndCommonOnesAndSaysWhy) {
  kolvtest::TempDir dir;
  const std::string list = dir.path() + "/list";
  std::ofstream(list) << "#!comment: a list\npassword\nqwerty\nmonkey\niloveyou\r\n";
  struct Case {
    std::string password;
    const char* reason;  // empty: taken
  };
  for (const Case& c : std::vector<Case>{
           {"", "the password is empty"},
           {"abcdefghijk", "shorter than 12 characters"},
           {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "shorter than 12 characters"},
           {"Password1234", "a common password with digits or signs added"},
           {"  monkey!!2024 ", "a common password with digits or signs added"},
           {"2024iloveyou!", "a common password with digits or signs added"},
           {"qwertyqwerty", "a short string repeated"},
           {"abababababab", "a short string repeated"},
           {"aaaaaaaaaaaaaaaa", "a short string repeated"},
           {"correct horse battery", ""},
           {"password manager 7", ""},
           {"\xc3\xa9t\xc3\xa9 \xc3\xa0 la plage", ""},
           {"monkeymonkeyx", ""},
       }) {
    std::string reason;
    EXPECT_EQ(CheckNewPassword(c.password, &reason, list), !*c.reason) << c.password;
    if (*c.reason) {
      EXPECT_THAT(reason, HasSubstr(c.reason)) << c.password;
      if (!c.password.empty()) {
        EXPECT_THAT(reason, Not(HasSubstr(c.password)));
      }
    }
  }
  std::string reason;
  EXPECT_FALSE(CheckNewPassword("correct horse battery", &reason, dir.path() + "/none"));
  EXPECT_THAT(reason, HasSubstr("cannot read the list of common passwords"));
}

// The list the host uses, as Debian's john-data installs it.
TEST(PasswordPolicyTest, TheInstalledListIsRead) {
  std::string reason;
  EXPECT_FALSE(CheckNewPassword("password1234", &reason)) << CommonPasswordsFile();
  EXPECT_THAT(reason, HasSubstr("common password"));
  EXPECT_FALSE(CheckNewPassword("Sunshine2024!", &reason));
  EXPECT_TRUE(CheckNewPassword("correct horse battery", &reason)) << reason;
}

}  // namespace
}  // namespace kolvhost
