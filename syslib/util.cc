#include "util.h"

#include <syslog.h>

#include <cstdarg>
#include <cstring>

namespace kolvsys {

void LogError(const char* fmt, ...) {
  int saved = errno;
  va_list ap;
  va_start(ap, fmt);
  vsyslog(LOG_ERR, fmt, ap);
  va_end(ap);
  errno = saved;
}

void LogAt(int priority, const char* fmt, ...) {
  int saved = errno;
  va_list ap;
  va_start(ap, fmt);
  vsyslog(priority, fmt, ap);
  va_end(ap);
  errno = saved;
}

namespace {
// strerror_r is the GNU one (returns the text) or the XSI one (returns 0 and fills buf).
[[maybe_unused]] const char* StrerrorText(const char* text, const char*) { return text; }
[[maybe_unused]] const char* StrerrorText(int rc, const char* buf) {
  return rc == 0 ? buf : "unknown error";
}
}  // namespace

std::string ErrnoText(int err) {
  char buf[128] = "";
  return StrerrorText(strerror_r(err, buf, sizeof buf), buf);
}

}  // namespace kolvsys
