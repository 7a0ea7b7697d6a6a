// SPDX-License-Identifier: Apache-2.0
// kolv-netctl get: a key of a key-value file as the library reads it, run as a program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "sandbox.h"
#include "temp_dir.h"

extern char** environ;

namespace {

struct Result {
  int status = -1;  // exit status
  std::string out, err;
};

class NetctlGetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kolvtest::MakeTempDir("netctl-get");
    ASSERT_FALSE(dir_.empty()) << std::strerror(errno);
  }
  void TearDown() override { ASSERT_TRUE(kolvtest::RemoveTree(dir_)); }

  // Runs kolv-netctl with `args` (the tool's command line may start with an emulator,
  // so a shell splits it; the arguments pass through as they are), stdout and stderr
  // into files.
  Result Run(const std::vector<std::string>& args) const {
    const std::string script = std::string("exec ") + KOLVSYS_TEST_NETCTL + " \"$@\"";
    std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const std::string out = dir_ + "/stdout", err = dir_ + "/stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    const int rc = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    Result r;
    if (rc != 0) {
      ADD_FAILURE() << "posix_spawn: " << std::strerror(rc);
      return r;
    }
    int ws;
    while (waitpid(pid, &ws, 0) < 0) {
      if (errno != EINTR) {
        ADD_FAILURE() << "waitpid: " << std::strerror(errno);
        return r;
      }
    }
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    r.out = kolvtest::ReadFile(out);
    r.err = kolvtest::ReadFile(err);
    return r;
  }

  std::string dir_;
};

TEST_F(NetctlGetTest, PrintsTheValueAsTheLibraryReadsIt) {
  const std::string long_value(300, 'a');  // longer than any buffer of the module
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file at all
    const char* key;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {.name = "quote and backslash",
       .file = "k=\"a\\\"b\\\\c\"\n",
       .key = "k",
       .status = 0,
       .out = "a\"b\\c\n"},
      {.name = "tab, newline, hex",
       .file = "k=\"x\\ty\\nz\\x41\"\n",
       .key = "k",
       .status = 0,
       .out = "x\ty\nzA\n"},
      {.name = "bare value, as written by hand",
       .file = "k=02:6b:6f:00:00:a1\n",
       .key = "k",
       .status = 0,
       .out = "02:6b:6f:00:00:a1\n"},
      {.name = "the first line of a key counts",
       .file = "k=\"one\"\nk=\"two\"\n",
       .key = "k",
       .status = 0,
       .out = "one\n"},
      {.name = "stored empty", .file = "k=\"\"\n", .key = "k", .status = 0, .out = "\n"},
      {.name = "long value, whole",
       .file = "k=\"" + long_value + "\"\n",
       .key = "k",
       .status = 0,
       .out = long_value + "\n"},
      {.name = "not stored: other keys, a comment, a value that names it",
       .file = "# k=\"c\"\nk2=\"x\"\nxk=\"y\"\nj=\"k=z\"\n",
       .key = "k",
       .status = 1,
       .out = ""},
      {.name = "not stored: no file", .file = std::nullopt, .key = "k", .status = 1, .out = ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/kolvinfo.conf";
    unlink(path.c_str());
    if (c.file) std::ofstream(path, std::ios::binary) << *c.file;
    const Result r = Run({"get", path, c.key});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(NetctlGetTest, RefusesABadKeyAFileItCannotReadAndABadCommandLine) {
  const std::string conf = dir_ + "/kolvinfo.conf";
  std::ofstream(conf) << "k=\"v\"\n";
  const std::string folder = dir_ + "/folder";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0) << std::strerror(errno);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // its start
  };
  const Case cases[] = {
      {.args = {"get", conf, "a b"}, .status = 2, .err = "kolv-netctl: not a key: a b\n"},
      {.args = {"get", conf, ""}, .status = 2, .err = "kolv-netctl: not a key: \n"},
      {.args = {"get", folder, "k"}, .status = 3, .err = "kolv-netctl: " + folder + ": "},
      {.args = {"get", conf}, .status = 2, .err = "usage: kolv-netctl "},
      {.args = {"get", conf, "k", "k"}, .status = 2, .err = "usage: kolv-netctl "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Result r = Run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
  }
}

}  // namespace
