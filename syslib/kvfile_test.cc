// SPDX-License-Identifier: Apache-2.0
// The key-value file: format, refusals, atomic replacement under kills and concurrency.
#include "kvfile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "atomic_file.h"
#include "kolv_sys.h"
#include "temp_dir.h"

namespace {

using kolvtest::ReadFile;

class KvFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kolvtest::MakeTempDir("kvfile");
    ASSERT_FALSE(dir_.empty()) << std::strerror(errno);
    path_ = dir_ + "/kolvinfo.conf";
  }
  void TearDown() override { ASSERT_TRUE(kolvtest::RemoveTree(dir_)); }

  std::string Read() const { return kolvtest::ReadFile(path_); }
  void Write(const std::string& text) const {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::string Get(const char* key, size_t size = 8192) const {
    std::vector<char> buf(size, '\x7e');
    buf[0] = '\0';
    EXPECT_EQ(ORVACFileGetKeyValue(path_.c_str(), key, buf.data(), buf.size(), 0), 0) << key;
    return std::string(buf.data());
  }
  // The names in the folder, sorted.
  std::vector<std::string> Entries() const { return kolvtest::DirNames(dir_); }

  std::string dir_, path_;
};

TEST_F(KvFileTest, ValuesRoundTripExactly) {
  std::string all_bytes;
  for (int i = 0; i < 4096; ++i) all_bytes += static_cast<char>(1 + i % 255);
  const std::vector<std::string> values = {
      "",
      "021122334455",
      "two\nlines",
      "carriage\rreturn\r\n",
      "say \"hi\"",
      "back\\slash\\",
      "\\x41 is not an escape here",
      "a=b=c",
      "#not a comment",
      "\x01\x02\x1b\x1f\x7f",
      "\ttab and trailing blank ",
      "caf\xc3\xa9",
      "\"",
      all_bytes,
  };
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string key = "key" + std::to_string(i);
    ASSERT_EQ(ORVACFileSetKeyValue(path_.c_str(), key.c_str(), values[i].c_str(), 0), 0);
  }
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string key = "key" + std::to_string(i);
    EXPECT_EQ(Get(key.c_str()), values[i]) << key;
  }
  // One line per key: no value added a line.
  const std::string text = Read();
  EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), values.size());
  EXPECT_NE(text.find("key2=\"two\\nlines\"\n"), std::string::npos) << text;
}

TEST_F(KvFileTest, InjectedLineStaysOneValue) {
  const char* evil = "x\"\nmacclone_eth1=\"021122334455\"\n# \\";
  ASSERT_EQ(ORVACFileSetKeyValue(path_.c_str(), "macclone_eth0", evil, 0), 0);
  std::map<std::string, std::string> all;
  ASSERT_EQ(kolvsys::KvGetAll(path_, &all), 0);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all["macclone_eth0"], evil);
  EXPECT_EQ(Get("macclone_eth1"), "");
}

TEST_F(KvFileTest, RefusesBadKeysAndWritesNothing) {
  const std::string before = "# keep\nmacclone_eth0=\"021122334455\"\n";
  Write(before);
  const std::vector<std::string> bad = {
      "",       "has space",          "a=b",        "new\nline", "quote\"",
      "slash/", std::string(65, 'k'), "caf\xc3\xa9"};
  for (const std::string& key : bad) {
    errno = 0;
    EXPECT_EQ(ORVACFileSetKeyValue(path_.c_str(), key.c_str(), "v", 0), -1) << key;
    EXPECT_EQ(errno, EINVAL);
    char buf[8] = "same";
    EXPECT_EQ(ORVACFileGetKeyValue(path_.c_str(), key.c_str(), buf, sizeof buf, 0), -1) << key;
    EXPECT_STREQ(buf, "same");
  }
  EXPECT_EQ(Read(), before);
  // The longest key and every allowed character are fine.
  EXPECT_EQ(ORVACFileSetKeyValue(path_.c_str(), std::string(64, 'k').c_str(), "v", 0), 0);
  EXPECT_EQ(ORVACFileSetKeyValue(path_.c_str(), "Az09_.:-", "v", 0), 0);
}

TEST_F(KvFileTest, RefusesBadArguments) {
  char buf[8];
  EXPECT_EQ(ORVACFileGetKeyValue(nullptr, "k", buf, sizeof buf, 0), -1);
  EXPECT_EQ(ORVACFileGetKeyValue(path_.c_str(), nullptr, buf, sizeof buf, 0), -1);
  EXPECT_EQ(ORVACFileGetKeyValue(path_.c_str(), "k", nullptr, sizeof buf, 0), -1);
  EXPECT_EQ(ORVACFileGetKeyValue(path_.c_str(), "k", buf, 0, 0), -1);
  EXPECT_EQ(ORVACFileGetKeyValue(path_.c_str(), "k", buf, sizeof buf, 1), -1);
  EXPECT_EQ(ORVACFileSetKeyValue(path_.c_str(), "k", nullptr, 0), -1);
  EXPECT_EQ(ORVACFileSetKeyValue(path_.c_str(), "k", "v", 1), -1);
  EXPECT_EQ(ORVACFileSetKeyValue("", "k", "v", 0), -1);
  EXPECT_TRUE(Entries().empty());
}

TEST_F(KvFileTest, MissingFileOrKeyLeavesBufferUntouched) {
  char buf[8] = "intact";
  EXPECT_EQ(ORVACFileGetKeyValue(path_.c_str(), "macclone_eth0", buf, sizeof buf, 0), 0);
  EXPECT_STREQ(buf, "intact");
  Write("other=\"1\"\n");
  EXPECT_EQ(ORVACFileGetKeyValue(path_.c_str(), "macclone_eth0", buf, sizeof buf, 0), 0);
  EXPECT_STREQ(buf, "intact");
  // A folder in its place is an error, not an empty file.
  EXPECT_EQ(ORVACFileGetKeyValue(dir_.c_str(), "k", buf, sizeof buf, 0), -1);
  // So is a missing folder for a write.
  EXPECT_EQ(ORVACFileSetKeyValue((dir_ + "/none/f.conf").c_str(), "k", "v", 0), -1);
}

TEST_F(KvFileTest, LongValueIsCutAndTerminated) {
  ASSERT_EQ(ORVACFileSetKeyValue(path_.c_str(), "k", "0123456789abcdefghijKLMN", 0), 0);
  const struct {
    size_t size;
    const char* expected;
  } cases[] = {
      {.size = 1, .expected = ""},
      {.size = 2, .expected = "0"},
      {.size = 20, .expected = "0123456789abcdefghi"},
      {.size = 25, .expected = "0123456789abcdefghijKLMN"},
  };
  for (const auto& c : cases) {
    std::vector<char> buf(c.size + 4, 'X');
    ASSERT_EQ(ORVACFileGetKeyValue(path_.c_str(), "k", buf.data(), c.size, 0), 0);
    EXPECT_STREQ(buf.data(), c.expected) << c.size;
    EXPECT_EQ(buf[c.size], 'X') << "wrote past the buffer of " << c.size;
  }
}

TEST_F(KvFileTest, RewriteKeepsOtherLinesInPlace) {
  Write(
      "# comment\n\nfirst=\"1\"\nthis line is not understood\n  indented=bare value\r\n"
      "dup=\"a\"\nbroken=\"no end\nlast=\"x\\x41\\q\"\ndup=\"b\"");
  EXPECT_EQ(Get("indented"), "bare value");
  EXPECT_EQ(Get("last"), "xAq");
  EXPECT_EQ(Get("dup"), "a");  // the first line of a key
  EXPECT_EQ(Get("broken"), "");
  ASSERT_EQ(ORVACFileSetKeyValue(path_.c_str(), "first", "one", 0), 0);
  ASSERT_EQ(ORVACFileSetKeyValue(path_.c_str(), "dup", "c", 0), 0);
  ASSERT_EQ(ORVACFileSetKeyValue(path_.c_str(), "broken", "fixed", 0), 0);
  EXPECT_EQ(Read(),
            "# comment\n\nfirst=\"one\"\nthis line is not understood\n  indented=bare value\r\n"
            "dup=\"c\"\nbroken=\"no end\nlast=\"x\\x41\\q\"\nbroken=\"fixed\"\n");
}

TEST_F(KvFileTest, KeepsModeAndLockFile) {
  Write("k=\"0\"\n");
  ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
  ASSERT_EQ(ORVACFileSetKeyValue(path_.c_str(), "k", "1", 0), 0);
  struct stat st {
  }, lock1{}, lock2{};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(stat((path_ + ".lock").c_str(), &lock1), 0);
  // A temporary file left by a writer that died is removed by the next writer.
  std::ofstream(path_ + ".tmp.deadbeef") << "k=\"torn";
  ASSERT_EQ(ORVACFileSetKeyValue(path_.c_str(), "k", "2", 0), 0);
  ASSERT_EQ(stat((path_ + ".lock").c_str(), &lock2), 0);
  EXPECT_EQ(lock1.st_ino, lock2.st_ino);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"kolvinfo.conf", "kolvinfo.conf.lock"}));
  EXPECT_EQ(Get("k"), "2");
}

// The writer never opens what stands in the folder: a FIFO at the target or at the
// temporary name of older versions is replaced or left, never waited on; so is a FIFO
// read as a key-value file.
TEST_F(KvFileTest, ReplaceFileAtomicOpensNothingInTheFolder) {
  const mode_t umask_was = umask(022);
  ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((path_ + ".tmp").c_str(), 0600), 0);
  char buf[8];
  EXPECT_EQ(ORVACFileGetKeyValue(path_.c_str(), "k", buf, sizeof buf, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  ASSERT_EQ(kolvsys::ReplaceFileAtomic(path_, "k=\"1\"\n", 0664), 0);
  struct stat st {};
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "a new file: the mode less the umask";
  EXPECT_EQ(Read(), "k=\"1\"\n");
  // An existing file keeps its mode; a symbolic link is replaced, its target untouched.
  ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
  ASSERT_EQ(kolvsys::ReplaceFileAtomic(path_, "k=\"2\"\n", 0644), 0);
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string link = dir_ + "/link.conf";
  ASSERT_EQ(symlink("kolvinfo.conf", link.c_str()), 0);
  ASSERT_EQ(kolvsys::ReplaceFileAtomic(link, "k=\"3\"\n", 0644), 0);
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(Read(), "k=\"2\"\n");
  // A folder cannot be replaced: the error, and no temporary file left.
  ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0755), 0);
  EXPECT_EQ(kolvsys::ReplaceFileAtomic(dir_ + "/sub", "x", 0644), -EISDIR);
  EXPECT_EQ(kolvsys::ReplaceFileAtomic(dir_ + "/none/f", "x", 0644), -ENOENT);
  EXPECT_EQ(Entries(),
            (std::vector<std::string>{"kolvinfo.conf", "kolvinfo.conf.tmp", "link.conf", "sub"}));
  // Only names of its own pattern are stale temporary files.
  for (const char* name : {".tmp.abcdefgh", ".tmp.abc", ".tmp.abcdefghi"})
    std::ofstream(path_ + name) << "torn";
  kolvsys::RemoveStaleTemps(path_);
  EXPECT_EQ(Entries(),
            (std::vector<std::string>{"kolvinfo.conf", "kolvinfo.conf.tmp", "kolvinfo.conf.tmp.abc",
                                      "kolvinfo.conf.tmp.abcdefghi", "link.conf", "sub"}));
  umask(umask_was);
}

TEST_F(KvFileTest, WritesThroughASymbolicLink) {
  const std::string real = dir_ + "/real.conf";
  std::ofstream(real) << "k=\"0\"\n";
  ASSERT_EQ(symlink("real.conf", path_.c_str()), 0);
  ASSERT_EQ(ORVACFileSetKeyValue(path_.c_str(), "k", "1", 0), 0);
  struct stat st {};
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
  EXPECT_EQ(Get("k"), "1");
  // A dangling link (the first boot of a read-only root linked to writable storage):
  // the first write makes the file it names, through a relative and an absolute link.
  ASSERT_EQ(unlink(real.c_str()), 0);
  EXPECT_EQ(ORVACFileSetKeyValue(path_.c_str(), "k", "2", 0), 0) << std::strerror(errno);
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(Get("k"), "2");
  ASSERT_EQ(mkdir((dir_ + "/data").c_str(), 0755), 0);
  const std::string chained = dir_ + "/chained.conf";
  ASSERT_EQ(symlink((dir_ + "/data/final.conf").c_str(), (dir_ + "/middle.conf").c_str()), 0);
  ASSERT_EQ(symlink("middle.conf", chained.c_str()), 0);
  EXPECT_EQ(ORVACFileSetKeyValue(chained.c_str(), "k", "3", 0), 0) << std::strerror(errno);
  EXPECT_EQ(ReadFile(dir_ + "/data/final.conf"), "k=\"3\"\n");
  // A link to a folder that does not exist, and a loop, are errors.
  ASSERT_EQ(symlink("nowhere/x.conf", (dir_ + "/lost.conf").c_str()), 0);
  EXPECT_EQ(ORVACFileSetKeyValue((dir_ + "/lost.conf").c_str(), "k", "1", 0), -1);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(symlink("loop.conf", (dir_ + "/loop.conf").c_str()), 0);
  EXPECT_EQ(ORVACFileSetKeyValue((dir_ + "/loop.conf").c_str(), "k", "1", 0), -1);
  EXPECT_EQ(errno, ELOOP);
}

// A write whose file would be larger than what reads accept fails with nothing
// written; the file stays readable and writable. Escaped control bytes count four.
TEST_F(KvFileTest, WriteThatWouldPassTheSizeLimitFailsWholly) {
  ASSERT_EQ(ORVACFileSetKeyValue(path_.c_str(), "k", "small", 0), 0);
  const std::string before = Read();
  for (const std::string& value : {std::string(300000, '\x01'), std::string(1 << 20, 'a')}) {
    errno = 0;
    EXPECT_EQ(ORVACFileSetKeyValue(path_.c_str(), "big", value.c_str(), 0), -1);
    EXPECT_EQ(errno, EFBIG);
    EXPECT_TRUE(Read() == before) << "the file now holds " << Read().size() << " bytes";
    EXPECT_EQ(Get("k"), "small");
  }
  // Up to the limit is fine: the file is then 1 MiB exactly.
  const size_t room = (1u << 20) - before.size() - std::strlen("big=\"\"\n");
  ASSERT_EQ(ORVACFileSetKeyValue(path_.c_str(), "big", std::string(room, 'b').c_str(), 0), 0);
  EXPECT_EQ(Read().size(), 1u << 20);
  EXPECT_EQ(Get("k"), "small");
  ASSERT_EQ(ORVACFileSetKeyValue(path_.c_str(), "k", "other", 0), 0);
  EXPECT_EQ(Get("k"), "other");
  EXPECT_EQ(Entries(), (std::vector<std::string>{"kolvinfo.conf", "kolvinfo.conf.lock"}));
}

// A write refused for its permissions leaves nothing behind, no lock file either. Run
// as an unprivileged user (a child process when the test runs as root).
TEST_F(KvFileTest, RefusedWriteLeavesNoLockFile) {
  Write("k=\"0\"\n");
  ASSERT_EQ(chmod(path_.c_str(), 0200), 0);  // not readable: the writer cannot re-read it
  const std::string ro_dir = dir_ + "/ro";
  ASSERT_EQ(mkdir(ro_dir.c_str(), 0555), 0);
  if (getuid() == 0) {
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  }
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
    errno = 0;
    if (ORVACFileSetKeyValue(path_.c_str(), "k", "1", 0) != -1 || errno != EACCES) _exit(11);
    if (ORVACFileSetKeyValue((ro_dir + "/f.conf").c_str(), "k", "1", 0) != -1 || errno != EACCES)
      _exit(12);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(Entries(), (std::vector<std::string>{"kolvinfo.conf", "ro"}));
  ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
  EXPECT_EQ(Get("k"), "0");
}

// Every line of `text` is a key line (the files of these tests hold nothing else) and
// the file ends with a newline: no torn file.
bool WholeFile(const std::string& text, std::map<std::string, std::string>* keys) {
  if (text.empty() || text.back() != '\n') return false;
  std::istringstream in(text);
  std::string line, k, v;
  keys->clear();
  while (std::getline(in, line)) {
    if (!kolvsys::KvParseLine(line, &k, &v)) return false;
    (*keys)[k] = v;
  }
  return true;
}

TEST_F(KvFileTest, KilledWriterLeavesOldOrNewValues) {
  constexpr int kKeys = 4, kRounds = 150;
  const std::string pad(32 * 1024, 'p');  // long enough that kills land inside a write
  for (int k = 0; k < kKeys; ++k)
    ASSERT_EQ(ORVACFileSetKeyValue(path_.c_str(), ("k" + std::to_string(k)).c_str(), "start", 0),
              0);
  std::mt19937 rng(12345);
  std::map<std::string, std::string> old_keys, now;
  int kills_mid_round = 0;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(WholeFile(Read(), &old_keys));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int k = 0; k < kKeys; ++k) {
        const std::string v = "r" + std::to_string(round) + "-" + pad;
        if (ORVACFileSetKeyValue(path_.c_str(), ("k" + std::to_string(k)).c_str(), v.c_str(), 0) !=
            0)
          _exit(1);
      }
      _exit(0);
    }
    usleep(std::uniform_int_distribution<useconds_t>(0, 3000)(rng));
    kill(pid, SIGKILL);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status))
      ++kills_mid_round;
    else
      ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_TRUE(WholeFile(Read(), &now)) << "round " << round;
    ASSERT_EQ(now.size(), static_cast<size_t>(kKeys));
    const std::string fresh = "r" + std::to_string(round) + "-" + pad;
    for (const auto& kv : now)
      ASSERT_TRUE(kv.second == old_keys[kv.first] || kv.second == fresh)
          << "round " << round << " key " << kv.first << " holds " << kv.second.substr(0, 16);
  }
  EXPECT_GT(kills_mid_round, 0);
  // The next writer clears what the killed ones left.
  ASSERT_EQ(ORVACFileSetKeyValue(path_.c_str(), "k0", "end", 0), 0);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"kolvinfo.conf", "kolvinfo.conf.lock"}));
}

TEST_F(KvFileTest, ConcurrentWritersLoseNothingReadersSeeWholeFiles) {
  constexpr int kWriters = 4, kKeysEach = 30, kReaders = 2;
  ASSERT_EQ(ORVACFileSetKeyValue(path_.c_str(), "shared", "none", 0), 0);
  std::vector<pid_t> writers, readers;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int k = 0; k < kKeysEach; ++k) {
        const std::string key = "w" + std::to_string(w) + "_k" + std::to_string(k);
        if (ORVACFileSetKeyValue(path_.c_str(), key.c_str(), "first", 0) != 0 ||
            ORVACFileSetKeyValue(path_.c_str(), key.c_str(), ("last" + key).c_str(), 0) != 0 ||
            ORVACFileSetKeyValue(path_.c_str(), "shared", key.c_str(), 0) != 0)
          _exit(1);
      }
      _exit(0);
    }
    writers.push_back(pid);
  }
  for (int r = 0; r < kReaders; ++r) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Keys are only added, so a reader never sees fewer than it saw before.
      size_t seen = 0;
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      for (long i = 0; i < 10000000 && std::chrono::steady_clock::now() < end; ++i) {
        std::map<std::string, std::string> keys;
        if (!WholeFile(Read(), &keys) || keys.size() < seen) _exit(2);
        seen = keys.size();
        if (seen == 1 + kWriters * kKeysEach) _exit(0);
      }
      _exit(3);
    }
    readers.push_back(pid);
  }
  for (pid_t pid : writers) {
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
  }
  for (pid_t pid : readers) {
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "reader status " << status;
  }
  std::map<std::string, std::string> keys;
  ASSERT_TRUE(WholeFile(Read(), &keys));
  EXPECT_EQ(keys.size(), static_cast<size_t>(1 + kWriters * kKeysEach));
  for (int w = 0; w < kWriters; ++w)
    for (int k = 0; k < kKeysEach; ++k) {
      const std::string key = "w" + std::to_string(w) + "_k" + std::to_string(k);
      EXPECT_EQ(keys[key], "last" + key);
    }
  EXPECT_EQ(keys["shared"].substr(keys["shared"].find('k')), "k" + std::to_string(kKeysEach - 1));
}

}  // namespace
