// SPDX-License-Identifier: Apache-2.0
#include "static_files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace kolvhost {
namespace {

bool EndsWith(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

}  // namespace

bool NormalizeUrlPath(const std::string& url, std::string* relative) {
  if (url.find('\0') != std::string::npos || url.find('\\') != std::string::npos) return false;
  std::string out;
  size_t i = 0;
  while (i <= url.size()) {
    size_t j = url.find('/', i);
    if (j == std::string::npos) j = url.size();
    const std::string seg = url.substr(i, j - i);
    if (seg == "..") return false;
    if (!seg.empty() && seg != ".") {
      if (!out.empty()) out += '/';
      out += seg;
    }
    i = j + 1;
  }
  *relative = out;
  return true;
}

bool RawPathAcceptable(const std::string& raw) {
  const size_t end = raw.find('?');
  const size_t n = end == std::string::npos ? raw.size() : end;
  for (size_t i = 0; i + 2 < n; ++i) {
    if (raw[i] != '%') continue;
    const char hi = raw[i + 1], lo = static_cast<char>(raw[i + 2] | 0x20);
    if ((hi == '0' && lo == '0') || (hi == '2' && lo == 'f')) return false;
  }
  return true;
}

const char* ContentTypeFor(const std::string& name) {
  static const struct {
    const char* ext;
    const char* type;
  } kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"},
  };
  for (const auto& t : kTypes)
    if (EndsWith(name, t.ext)) return t.type;
  return "application/octet-stream";
}

StaticFiles::~StaticFiles() = default;

int StaticFiles::Open(const std::string& dir, std::string* error) {
  kolv::UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    *error = "cannot open " + dir + ": " + std::strerror(errno);
    return -1;
  }
  dir_fd_ = std::move(fd);
  return 0;
}

kolv::UniqueFd StaticFiles::OpenBeneath(const std::string& relative) const {
  const char* path = relative.empty() ? "." : relative.c_str();
  struct open_how how {};
  how.flags = kOpenFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = syscall(SYS_openat2, dir_fd_.get(), path, &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS) return kolv::UniqueFd(static_cast<int>(fd));
  // Kernels before 5.6: walk the path, following no symbolic link at all.
  kolv::UniqueFd cur(dup(dir_fd_.get()));
  size_t i = 0;
  while (cur.valid() && i < relative.size()) {
    size_t j = relative.find('/', i);
    if (j == std::string::npos) j = relative.size();
    const std::string seg = relative.substr(i, j - i);
    cur = kolv::UniqueFd(openat(cur.get(), seg.c_str(), kOpenFlags | O_NOFOLLOW));
    i = j + 1;
  }
  return cur;
}

StaticFiles::File StaticFiles::Lookup(const std::string& url) const {
  File f;
  std::string rel;
  if (!dir_fd_.valid()) return f;
  if (!NormalizeUrlPath(url, &rel)) {
    f.status = 403;
    return f;
  }
  kolv::UniqueFd fd = OpenBeneath(rel);
  if (!fd.valid()) {
    f.status = errno == EXDEV || errno == ELOOP ? 403 : 404;
    return f;
  }
  struct stat st {};
  // A file named as a folder is not found.
  bool as_folder = url.empty() || url.back() == '/' || EndsWith(url, "/.");
  if (fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (url.empty() || url.back() != '/') {
      f.status = 301;
      f.location = "/" + rel + "/";
      return f;
    }
    as_folder = false;
    fd = kolv::UniqueFd(openat(fd.get(), "index.html", kOpenFlags | O_NOFOLLOW));
    rel += rel.empty() ? "index.html" : "/index.html";
    if (!fd.valid() || fstat(fd.get(), &st) != 0) return f;
  }
  if (!S_ISREG(st.st_mode) || as_folder) return f;
  // O_NONBLOCK, taken so that opening a FIFO could not block, does nothing to a
  // regular file: it stays.
  f.status = 200;
  f.fd = fd.release();
  f.size = st.st_size;
  f.content_type = ContentTypeFor(rel);
  return f;
}

}  // namespace kolvhost
