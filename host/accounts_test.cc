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

// Peak hashing memory (threads at once times a hash's memory) within 5% of the RAM,
// never below one thread at cost 3, never above the default cost and two threads.
TEST(HashBudgetTest, FollowsTheMemoryOfTheMachine) {
  constexpr uint64_t kMiB = 1 << 20;
  struct Case {
    uint64_t mem;
    unsigned threads, cost;
  };
  for (const Case& c : std::vector<Case>{
           {.mem = 32 * kMiB, .threads = 1, .cost = 3},  // the floor: 4 MiB
           {.mem = 64 * kMiB, .threads = 1, .cost = 3},
           {.mem = 128 * kMiB, .threads = 1, .cost = 3},
           {.mem = 256 * kMiB, .threads = 1, .cost = 4},
           {.mem = 512 * kMiB, .threads = 1, .cost = 5},
           {.mem = 640 * kMiB, .threads = 2, .cost = 5},
           {.mem = 16384 * kMiB, .threads = 2, .cost = 5},
       }) {
    const HashBudget b = HashBudgetFor(c.mem);
    EXPECT_EQ(b.threads, c.threads) << c.mem / kMiB << " MiB";
    EXPECT_EQ(b.cost, c.cost) << c.mem / kMiB << " MiB";
    if (c.mem >= 80 * kMiB) {
      EXPECT_LE(b.threads * YescryptCostBytes(b.cost), c.mem / 20);
    }
  }
  EXPECT_EQ(YescryptCostBytes(3), 4 * kMiB);
  EXPECT_EQ(YescryptCostBytes(5), 16 * kMiB);
}

TEST(HashBudgetTest, ReadsMemTotalAndSaysWhatItChose) {
  uint64_t bytes = 0;
  EXPECT_TRUE(ParseMemTotal("MemTotal:        65536 kB\nMemFree:  1000 kB\n", &bytes));
  EXPECT_EQ(bytes, uint64_t{64} << 20);
  EXPECT_TRUE(ParseMemTotal("MemFree: 1 kB\nMemTotal: 2048 kB", &bytes));
  EXPECT_EQ(bytes, uint64_t{2} << 20);
  for (const char* bad :
       {"", "MemFree: 100 kB\n", "MemTotal: lots kB\n", "MemTotal: 100 MB\n", "MemTotal: 0 kB\n"})
    EXPECT_FALSE(ParseMemTotal(bad, &bytes)) << bad;

  kolvtest::TempDir dir;
  const std::string meminfo = dir.path() + "/meminfo";
  std::ofstream(meminfo) << "MemTotal:        65536 kB\nMemAvailable:   30000 kB\n";
  std::string said;
  HashBudget b = ChooseHashBudget(0, 0, meminfo, &said);
  EXPECT_EQ(b.threads, 1u);
  EXPECT_EQ(b.cost, 3u);
  EXPECT_EQ(said, "login hashing: 1 thread, yescrypt cost 3 (4 MiB) for 64 MiB of RAM");
  // Options win, and the log says when they take more than the share.
  b = ChooseHashBudget(5, 2, meminfo, &said);
  EXPECT_EQ(b.threads, 2u);
  EXPECT_EQ(b.cost, 5u);
  EXPECT_EQ(said,
            "login hashing: 2 threads (--login-threads), yescrypt cost 5 (16 MiB, --hash-cost) "
            "for 64 MiB of RAM; hashing may take 32 MiB, more than 5% of it");
  // Unknown memory: as on the smallest box.
  b = ChooseHashBudget(0, 0, dir.path() + "/none", &said);
  EXPECT_EQ(b.threads, 1u);
  EXPECT_EQ(b.cost, 3u);
  EXPECT_THAT(said, HasSubstr("the memory is unknown (cannot read " + dir.path() + "/none)"));
}

// A check takes the cost stored in the hash, whatever this host hashes new passwords
// with: a hash made at a higher cost (elsewhere, or before) still verifies.
TEST(HashBudgetTest, AHashOfAnyCostVerifiesAtItsOwnCost) {
  for (unsigned cost : {1u, 3u, 6u}) {
    std::string hash, error;
    ASSERT_TRUE(HashPassword("a long enough password", &hash, &error, cost)) << error;
    EXPECT_EQ(HashCheckBytes(hash), YescryptCostBytes(cost)) << hash;
    Accounts accounts;
    accounts.Set({{"admin", hash}});
    EXPECT_TRUE(accounts.Verify("admin", "a long enough password")) << "cost " << cost;
    EXPECT_FALSE(accounts.Verify("admin", "another long password")) << "cost " << cost;
  }
  EXPECT_EQ(HashCheckBytes("$6$salt$x"), 0u);
  EXPECT_EQ(HashCheckBytes("$y$"), 0u);
}

}  // namespace
}  // namespace kolvhost
