// SPDX-License-Identifier: Apache-2.0
// A folder of a test's own for files, and its removal.
#ifndef KOLV_TESTS_SUPPORT_TEMP_DIR_H_
#define KOLV_TESTS_SUPPORT_TEMP_DIR_H_

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace kolvtest {

// Makes a new folder PARENT/NAME-XXXXXX; PARENT defaults to $TMPDIR, else /tmp.
// Empty, with errno set, when it cannot be made.
inline std::string MakeTempDir(const std::string& name, std::string parent = "") {
  if (parent.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    parent = tmp && *tmp ? tmp : "/tmp";
  }
  std::string tmpl = parent + "/" + name + "-XXXXXX";
  return mkdtemp(&tmpl[0]) ? tmpl : std::string();
}

// Removes `dir` with all it holds; false when something stays.
inline bool RemoveTree(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return !ec;
}

// The whole content of `path`; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The names in `dir`, sorted.
inline std::vector<std::string> DirNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kolvtest

#endif  // KOLV_TESTS_SUPPORT_TEMP_DIR_H_
