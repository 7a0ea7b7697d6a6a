#include "util.h"

#include <syslog.h>
#include <time.h>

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

int64_t MonotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace kolvsys
