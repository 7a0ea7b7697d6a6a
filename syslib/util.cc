// SPDX-License-Identifier: Apache-2.0
#include "util.h"

#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>

namespace kolvsys {

namespace {
// Logs without touching errno, which the caller still reports.
void LogV(int priority, const char* fmt, va_list ap) {
  int saved = errno;
  vsyslog(priority, fmt, ap);
  errno = saved;
}
}  // namespace

void LogError(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  LogV(LOG_ERR, fmt, ap);
  va_end(ap);
}

void LogAt(int priority, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  LogV(priority, fmt, ap);
  va_end(ap);
}

int LogErrno(int rc, const char* fmt, ...) {
  const int saved = errno;
  errno = rc < 0 ? -rc : rc;  // for %m
  va_list ap;
  va_start(ap, fmt);
  vsyslog(LOG_ERR, fmt, ap);
  va_end(ap);
  errno = saved;
  return rc;
}

std::string Shown(std::string_view text) {
  std::string s;
  for (unsigned char c : text.substr(0, 64)) s += c >= ' ' && c < 0x7f ? static_cast<char>(c) : '?';
  return "\"" + s + (text.size() > 64 ? "...\"" : "\"");
}

int WriteAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    off += static_cast<size_t>(n);
  }
  return 0;
}

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

int MakeDirs(const std::string& dir) {
  if (dir.empty()) return -EINVAL;
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    if (mkdir(dir.substr(0, i).c_str(), 0755) != 0 && errno != EEXIST) return -errno;
  }
  return 0;
}

int64_t MonotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace kolvsys
