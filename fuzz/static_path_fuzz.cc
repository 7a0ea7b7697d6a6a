// SPDX-License-Identifier: Apache-2.0
// The admin page's static-path resolution on any decoded URL path: a file it opens is
// a regular file beneath the served folder, never one outside (by "..", by a symbolic
// link, by anything else), never for a path with a NUL, and for a path that names a
// folder (a trailing "/") only a folder's index.html. The same bytes as a raw request
// target: one with an encoded NUL or slash in its path is refused.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz_support.h"
#include "static_files.h"

namespace {

struct Fixture {
  std::string root;  // the served folder, resolved
  kolvhost::StaticFiles www;
  Fixture() {
    const std::string base = kolvfuzz::TempDir();
    const std::string w = base + "/www";
    mkdir(w.c_str(), 0755);
    mkdir((w + "/sub").c_str(), 0755);
    std::ofstream(w + "/index.html") << "<!doctype html>";
    std::ofstream(w + "/app.js") << "export {};";
    std::ofstream(w + "/sub/index.html") << "sub";
    std::ofstream(base + "/secret.txt") << "outside";
    if (symlink("/etc", (w + "/etc").c_str()) != 0 ||
        symlink((base + "/secret.txt").c_str(), (w + "/secret.txt").c_str()) != 0 ||
        symlink("app.js", (w + "/inside.js").c_str()) != 0 ||
        symlink("..", (w + "/up").c_str()) != 0)
      abort();
    char real[PATH_MAX];
    if (!realpath(w.c_str(), real)) abort();
    root = real;
    std::string error;
    if (www.Open(w, &error) != 0) abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* f = new Fixture;
  const std::string url(reinterpret_cast<const char*>(data), size);
  kolvhost::StaticFiles::File file = f->www.Lookup(url);
  if (file.status == 200) {
    struct stat st {};
    if (file.fd < 0 || fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != file.size)
      abort();
    char target[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(file.fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) abort();
    const std::string opened(target, static_cast<size_t>(n));
    if (opened.compare(0, f->root.size() + 1, f->root + "/") != 0) abort();
    if (url.find('\0') != std::string::npos) abort();
    const std::string index = "/index.html";
    if (!url.empty() && url.back() == '/' &&
        opened.compare(opened.size() - std::min(opened.size(), index.size()), index.size(),
                       index) != 0)
      abort();
    close(file.fd);
  } else if (file.fd >= 0) {
    abort();
  }
  const std::string path = url.substr(0, url.find('?'));
  for (const char* encoded : {"%00", "%2f", "%2F"})
    if (path.find(encoded) != std::string::npos && kolvhost::RawPathAcceptable(url)) abort();
  return 0;
}
