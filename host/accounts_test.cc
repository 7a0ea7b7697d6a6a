// SPDX-License-Identifier: Apache-2.0
// The accounts file, password hashes and the check of a login's password.
#include "accounts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "test_support.h"

namespace kolvhost {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kHash = "$y$j9T$abcdefghijklmnop$0123456789012345678901234567890123456789ABC";

TEST(ParseAccountsTest, ReadsUsersAndSkipsCommentsAndBlankLines) {
  AccountTable t;
  std::string error;
  ASSERT_TRUE(ParseAccounts("# admins\n\nadmin:" + kHash + "\r\nops:$6$salt$x\n", &t, &error))
      << error;
  EXPECT_EQ(t, (AccountTable{{"admin", kHash}, {"ops", "$6$salt$x"}}));
}

TEST(ParseAccountsTest, RefusesBadLinesNamingTheLineButNotItsHash) {
  struct Case {
    std::string text, error;
  };
  for (const Case& c : std::vector<Case>{
           {.text = "admin " + kHash + "\n", .error = "line 1: not USER:HASH"},
           {.text = "\n:" + kHash, .error = "line 2: the user name is empty"},
           {.text = "ad min:" + kHash,
           .error = "line 1: the user name is empty, longer than 64 or has blanks"},
           {.text = std::string(65, 'a') + ":" + kHash,
           .error = "line 1: the user name is empty, longer than 64"},
           {.text = "admin:plaintext-password",
           .error = "line 1: the hash of admin is not a crypt(3) hash"},
           {.text = "admin:$y$ with blank",
           .error = "line 1: the hash of admin is not a crypt(3) hash"},
           {.text = "admin:" + kHash + "\nadmin:" + kHash,
           .error = "line 2: user admin is given twice"},
           {.text = "# nobody\n", .error = "no account in it"},
       }) {
    AccountTable t;
    std::string error;
    EXPECT_FALSE(ParseAccounts(c.text, &t, &error)) << c.text;
    EXPECT_THAT(error, StartsWith(c.error)) << c.text;
    EXPECT_THAT(error, Not(HasSubstr("plaintext-password")));
    EXPECT_THAT(error, Not(HasSubstr("abcdefghijklmnop")));
  }
}

class AccountsFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(dir_, ""); }
  void Write(const std::string& text, mode_t mode) {
    std::ofstream(path_) << text;
    ASSERT_EQ(chmod(path_.c_str(), mode), 0);
  }
  kolvtest::TempDir temp_;
  const std::string dir_ = temp_.path(), path_ = dir_ + "/passwd";
};

TEST_F(AccountsFileTest, RefusesAFileThatOthersMayWriteOrThatIsMissing) {
  AccountTable t;
  std::string error;
  EXPECT_FALSE(LoadAccountsFile(path_, &t, &error));
  EXPECT_THAT(error, HasSubstr("No such file"));
  for (mode_t mode : {0620, 0602, 0666}) {
    Write("admin:" + kHash + "\n", mode);
    EXPECT_FALSE(LoadAccountsFile(path_, &t, &error)) << std::oct << mode;
    EXPECT_THAT(error, HasSubstr("its group or others may write it"));
  }
  EXPECT_FALSE(LoadAccountsFile(dir_, &t, &error));
  Write("admin:" + kHash + "\n", 0600);
  ASSERT_EQ(symlink(path_.c_str(), (dir_ + "/link").c_str()), 0);
  EXPECT_FALSE(LoadAccountsFile(dir_ + "/link", &t, &error));
  EXPECT_THAT(error, HasSubstr("a symbolic link"));
  for (mode_t mode : {0600, 0644, 0400}) {
    Write("admin:" + kHash + "\n", mode);
    EXPECT_TRUE(LoadAccountsFile(path_, &t, &error)) << std::oct << mode << " " << error;
  }
  Write("admin:secret\n", 0600);
  EXPECT_FALSE(LoadAccountsFile(path_, &t, &error));
  EXPECT_THAT(error, HasSubstr(path_ + ": line 1: the hash of admin is not a crypt(3) hash"));
}

TEST_F(AccountsFileTest, AHashIsReplacedWholeAndEveryOtherLineStays) {
  const std::string other = "$6$salt$x";
  Write("# admins\nadmin:" + kHash + "\r\n\nops:" + other + "\n", 0640);
  AccountTable t;
  std::string error;
  ASSERT_TRUE(ReplaceAccountHash(path_, "admin", "$y$new", &t, &error)) << error;
  EXPECT_EQ(t, (AccountTable{{"admin", "$y$new"}, {"ops", other}}));
  EXPECT_EQ(kolvtest::ReadFile(path_), "# admins\nadmin:$y$new\r\n\nops:" + other + "\n");
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Refused, and the file as it was, with no file left beside it: an unknown user, a
  // symbolic link, a file that others may write.
  EXPECT_FALSE(ReplaceAccountHash(path_, "root", "$y$x", &t, &error));
  EXPECT_THAT(error, HasSubstr("no account root"));
  ASSERT_EQ(symlink(path_.c_str(), (dir_ + "/link").c_str()), 0);
  EXPECT_FALSE(ReplaceAccountHash(dir_ + "/link", "admin", "$y$x", &t, &error));
  ASSERT_EQ(chmod(path_.c_str(), 0666), 0);
  EXPECT_FALSE(ReplaceAccountHash(path_, "admin", "$y$x", &t, &error));
  EXPECT_THAT(error, HasSubstr("others may write"));
  EXPECT_EQ(kolvtest::ReadFile(path_), "# admins\nadmin:$y$new\r\n\nops:" + other + "\n");
  std::string listing, err;
  EXPECT_EQ(kolvtest::Run({"/bin/ls", "-A", dir_}, &listing, &err), 0);
  EXPECT_EQ(listing, "link\npasswd\n");
}

TEST(HashPasswordTest, MakesSaltedYescryptHashesThatVerify) {
  std::string h1, h2, error;
  ASSERT_TRUE(HashPassword("correct horse", &h1, &error)) << error;
  ASSERT_TRUE(HashPassword("correct horse", &h2, &error)) << error;
  EXPECT_THAT(h1, StartsWith("$y$"));
  EXPECT_NE(h1, h2);  // a fresh salt each time
  EXPECT_FALSE(HashPassword("", &h1, &error));

  Accounts accounts;
  accounts.Set({{"admin", h2}});
  EXPECT_TRUE(accounts.Verify("admin", "correct horse"));
  EXPECT_FALSE(accounts.Verify("admin", "correct horse "));
  EXPECT_FALSE(accounts.Verify("admin", ""));
  EXPECT_FALSE(accounts.Verify("root", "correct horse"));
  EXPECT_FALSE(accounts.Verify("", ""));
}

// An unknown user costs one hash with the same setting (algorithm and cost) as a
// known user's wrong password.
TEST(AccountsTest, AnUnknownUserIsHashedLikeAWrongPassword) {
  std::vector<std::string> settings;
  Accounts accounts([&](const std::string& password, const std::string& setting) {
    settings.push_back(setting);
    return CryptHash(password, setting);
  });
  std::string hash, error;
  ASSERT_TRUE(HashPassword("right", &hash, &error));
  accounts.Set({{"admin", hash}});
  settings.clear();
  EXPECT_FALSE(accounts.Verify("admin", "wrong"));
  EXPECT_FALSE(accounts.Verify("nobody", "wrong"));
  ASSERT_EQ(settings.size(), 2u);
  auto params = [](const std::string& s) { return s.substr(0, s.rfind('$')); };
  EXPECT_EQ(params(settings[0]), params(hash));
  EXPECT_EQ(params(settings[1]), params(hash));
}

TEST(AccountsTest, ConstantTimeEqualComparesWholeStrings) {
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
  EXPECT_FALSE(ConstantTimeEqual("", "a"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
}

}  // namespace
}  // namespace kolvhost
