// SPDX-License-Identifier: Apache-2.0
// The key-value reader on any file content: whole-file reads and single-key lookups
// never fail other than by their error result, and agree with each other.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "fuzz_support.h"
#include "kolv_sys.h"
#include "kvfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = kolvfuzz::TempDir() + "/read.conf";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) abort();
  if (write(fd, data, size) != static_cast<ssize_t>(size)) abort();
  close(fd);
  std::map<std::string, std::string> all;
  if (kolvsys::KvGetAll(path, &all) != 0) return 0;
  for (const auto& [key, value] : all) {
    std::string got;
    bool found = false;
    if (kolvsys::KvGet(path, key, &got, &found) != 0 || !found || got != value) abort();
    // Through the C call, as the module reads it, into a buffer just too small.
    char buf[64];
    if (ORVACFileGetKeyValue(path.c_str(), key.c_str(), buf, sizeof buf, 0) != 0) abort();
    if (got.compare(0, sizeof buf - 1, buf) != 0 && got.find('\0') == std::string::npos) abort();
  }
  return 0;
}
