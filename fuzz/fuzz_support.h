// SPDX-License-Identifier: Apache-2.0
// What the fuzz targets share: a private temporary folder, removed at exit.
#ifndef KOLV_FUZZ_FUZZ_SUPPORT_H_
#define KOLV_FUZZ_FUZZ_SUPPORT_H_

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace kolvfuzz {

// A folder of this process's own under TMPDIR (or /tmp), removed when the process ends.
inline const std::string& TempDir() {
  static const std::string dir = [] {
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kolvfuzz-XXXXXX";
    if (!mkdtemp(&tmpl[0])) {
      std::perror("mkdtemp");
      abort();
    }
    static std::string removal;
    removal = tmpl;
    atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(removal, ec);
    });
    return tmpl;
  }();
  return dir;
}

}  // namespace kolvfuzz

#endif  // KOLV_FUZZ_FUZZ_SUPPORT_H_
