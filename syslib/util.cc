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

std::string ErrnoText(int err) {
  char buf[128];
  // GNU strerror_r returns the text, which need not be in buf.
  return strerror_r(err, buf, sizeof buf);
}

}  // namespace kolvsys
