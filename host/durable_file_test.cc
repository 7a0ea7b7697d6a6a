// SPDX-License-Identifier: Apache-2.0
// The host's files replaced whole (accounts, device secret, TLS key and certificate)
// under faults: each write, fsync, rename and close of a writer failing in turn
// (kolvtest_iofaults). Each file is then the old one or the new one whole, nothing is
// left beside it, the error names the cause, and the next write works; a folder that
// cannot be synced after the rename is success with a warning.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "accounts.h"
#include "device_cookie.h"
#include "io_faults.h"
#include "test_support.h"
#include "tls_identity.h"

namespace kolvhost {
namespace {

using ::testing::HasSubstr;

const std::string kOldHash = "$y$j9T$abcdefghijklmnop$0123456789012345678901234567890123456789ABC";
const std::string kNewHash = "$y$j9T$ponmlkjihgfedcba$CBA9876543210987654321098765432109876543210";
const std::string kAccounts = "# admins\nadmin:" + kOldHash + "\nops:" + kOldHash + "\n";

// One writer: what is in its folder before, the call, and whether a file's content is
// the whole new one.
struct Writer {
  const char* name;
  std::vector<std::string> files;
  std::function<void(const std::string& dir)> before;
  std::function<bool(const std::string& dir, std::string* error)> write;
  std::function<bool(const std::string& file, const std::string& text)> whole;
};

void Put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
}

bool WholePem(const std::string& text) {
  return text.rfind("-----BEGIN ", 0) == 0 && text.size() > 20 &&
         text.compare(text.size() - 6, 6, "-----\n") == 0 &&
         text.find("-----END ") != std::string::npos;
}

bool MakeIdentity(const std::string& dir, const std::vector<std::string>& names,
                  std::string* error) {
  std::string cert, key, made;
  return LoadOrCreateTlsIdentity(dir, names, &cert, &key, &made, error);
}

std::vector<Writer> Writers() {
  const auto accounts_before = [](const std::string& dir) { Put(dir + "/passwd", kAccounts); };
  return {
      {.name = "password change",
       .files = {"passwd"},
       .before = accounts_before,
       .write =
           [](const std::string& dir, std::string* error) {
             AccountTable table;
             return ReplaceAccountHash(dir + "/passwd", "admin", kNewHash, &table, error);
           },
       .whole =
           [](const std::string&, const std::string& text) {
             return text == "# admins\nadmin:" + kNewHash + "\nops:" + kOldHash + "\n";
           }},
      {.name = "--add-user to a file",
       .files = {"passwd"},
       .before = accounts_before,
       .write =
           [](const std::string& dir, std::string* error) {
             return AddAccount(dir + "/passwd", "new", kNewHash, false, error);
           },
       .whole =
           [](const std::string&, const std::string& text) {
             return text == kAccounts + "new:" + kNewHash + "\n";
           }},
      {.name = "--add-user, a new file",
       .files = {"passwd"},
       .before = [](const std::string&) {},
       .write =
           [](const std::string& dir, std::string* error) {
             return AddAccount(dir + "/passwd", "new", kNewHash, false, error);
           },
       .whole = [](const std::string&,
                   const std::string& text) { return text == "new:" + kNewHash + "\n"; }},
      {.name = "device secret",
       .files = {"device-secret"},
       .before = [](const std::string&) {},
       .write =
           [](const std::string& dir, std::string* error) {
             std::string secret;
             bool created = false;
             return LoadOrCreateDeviceSecret(dir + "/device-secret", &secret, &created, error) &&
                    created;
           },
       .whole =
           [](const std::string&, const std::string& text) {
             return text.size() == 65 && text.back() == '\n' &&
                    text.find_first_not_of("0123456789abcdef") == 64;
           }},
      {.name = "TLS key and certificate",
       .files = {kTlsKeyFile, kTlsCertFile},
       .before = [](const std::string&) {},
       .write = [](const std::string& dir,
                   std::string* error) { return MakeIdentity(dir, {"localhost"}, error); },
       .whole = [](const std::string&, const std::string& text) { return WholePem(text); }},
      {.name = "TLS certificate for new names",
       .files = {kTlsKeyFile, kTlsCertFile},
       .before =
           [](const std::string& dir) {
             std::string error;
             ASSERT_TRUE(MakeIdentity(dir, {"localhost"}, &error)) << error;
           },
       .write =
           [](const std::string& dir, std::string* error) {
             return MakeIdentity(dir, {"localhost", "router.example"}, error);
           },
       .whole = [](const std::string&, const std::string& text) { return WholePem(text); }},
  };
}

// The files of `dir` and their texts.
std::map<std::string, std::string> Contents(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out[e.path().filename()] = kolvtest::ReadFile(e.path());
  return out;
}

TEST(DurableFileTest, EachFailingCallLeavesEachFileOldOrNewWholeAndIsReported) {
  struct Fault {
    kolvtest::IoCall kind;
    int err;
  };
  const Fault faults[] = {{.kind = kolvtest::kWrite, .err = ENOSPC},
                          {.kind = kolvtest::kFsync, .err = EIO},
                          {.kind = kolvtest::kRename, .err = EROFS},
                          {.kind = kolvtest::kClose, .err = EIO}};
  int folder_syncs_failed = 0;
  for (const Writer& w : Writers()) {
    for (const Fault& f : faults) {
      for (int nth = 1;; ++nth) {
        SCOPED_TRACE(std::string(w.name) + ": " + kolvtest::kIoCallNames[f.kind] + " #" +
                     std::to_string(nth) + " failing with " + std::strerror(f.err));
        kolvtest::TempDir dir;
        w.before(dir.path());
        const std::map<std::string, std::string> old = Contents(dir.path());
        kolvtest::g_io_faults = kolvtest::IoFaults();
        kolvtest::g_io_faults.armed = true;
        kolvtest::g_io_faults.kind = f.kind;
        kolvtest::g_io_faults.nth = nth;
        kolvtest::g_io_faults.err = f.err;
        std::string error;
        testing::internal::CaptureStderr();
        const bool ok = w.write(dir.path(), &error);
        const kolvtest::IoFaults fired = kolvtest::g_io_faults;
        kolvtest::g_io_faults = kolvtest::IoFaults();
        const std::string log = testing::internal::GetCapturedStderr();

        const std::map<std::string, std::string> now = Contents(dir.path());
        for (const auto& [name, text] : now) {
          EXPECT_TRUE(std::find(w.files.begin(), w.files.end(), name) != w.files.end())
              << "left beside: " << name;
          const auto was = old.find(name);
          EXPECT_TRUE((was != old.end() && was->second == text) || w.whole(name, text))
              << name << " is torn: " << text;
        }
        if (!fired.fired) {
          ASSERT_TRUE(ok) << error;
          EXPECT_EQ(now.size(), w.files.size());
          break;
        }
        if (fired.fired_on_folder) {
          // Renamed: every reader sees the new file; said in words that it may not last.
          ++folder_syncs_failed;
          EXPECT_TRUE(ok) << error;
          EXPECT_THAT(log, HasSubstr("may not survive a power cut"));
          EXPECT_THAT(log, HasSubstr(std::strerror(f.err)));
        } else if (f.kind != kolvtest::kClose || fired.fired_on_written_file) {
          EXPECT_FALSE(ok);
          EXPECT_THAT(error, HasSubstr(std::strerror(f.err)));
        }
        if (!ok) {
          // The next write works.
          std::string again;
          EXPECT_TRUE(w.write(dir.path(), &again)) << again;
          for (const std::string& name : w.files) {
            const std::string text = kolvtest::ReadFile(dir.path() + "/" + name);
            EXPECT_TRUE(w.whole(name, text) || (old.count(name) && old.at(name) == text))
                << name << ": " << text;
          }
        }
      }
    }
  }
  EXPECT_GT(folder_syncs_failed, 0) << "no case failed the folder's fsync";
}

}  // namespace
}  // namespace kolvhost
