// SPDX-License-Identifier: Apache-2.0
// Small helpers shared by the library's files.
#ifndef KOLV_SYSLIB_UTIL_H_
#define KOLV_SYSLIB_UTIL_H_

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "unique_fd.h"

namespace kolvsys {

// The C surface's failure: errno = err, result -1.
inline int ErrorResult(int err) {
  errno = err;
  return -1;
}

// Logs one line to syslog (LOG_ERR, facility of the caller) and keeps errno.
void LogError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The same at another priority (LOG_INFO, LOG_WARNING ...).
void LogAt(int priority, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Logs one line (LOG_ERR) and returns `rc`, a negative errno, so that a failure is one
// statement: `return LogErrno(rc, "cannot read %s: %m", path)`. `%m` is the text of
// -rc; errno is kept.
int LogErrno(int rc, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// `text` for a log or error line: in double quotes, printable ASCII, other bytes as '?',
// cut after 64 bytes ("...").
std::string Shown(std::string_view text);

// Writes all of `data` to `fd`, through short writes and EINTR. 0 or -errno.
int WriteAll(int fd, std::string_view data);

// The folder of `path`: "." for a bare name, "/" for a name in the root.
std::string DirOf(const std::string& path);

// mkdir -p: `dir` and its missing parents, mode 0755 (less the umask). 0 or -errno.
int MakeDirs(const std::string& dir);

// Milliseconds of CLOCK_MONOTONIC.
int64_t MonotonicMs();

// The one owner of a file descriptor (common/unique_fd.h, shared with the host).
using kolv::UniqueFd;

}  // namespace kolvsys

#endif  // KOLV_SYSLIB_UTIL_H_
