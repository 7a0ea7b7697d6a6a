// Small helpers shared by the library's files.
#ifndef KOLV_SYSLIB_UTIL_H_
#define KOLV_SYSLIB_UTIL_H_

#include <cerrno>
#include <string>

namespace kolvsys {

// The C surface's failure: errno = err, result -1.
inline int ErrorResult(int err) {
  errno = err;
  return -1;
}

// Logs one line to syslog (LOG_ERR, facility of the caller) and keeps errno.
void LogError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// strerror of a positive errno value, thread-safe.
std::string ErrnoText(int err);

}  // namespace kolvsys

#endif  // KOLV_SYSLIB_UTIL_H_
