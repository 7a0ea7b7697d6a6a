// Logging of the host programs: to stderr or to syslog, one line a message.
#ifndef KOLV_HOST_LOG_H_
#define KOLV_HOST_LOG_H_

#include <syslog.h>

namespace kolvhost {

enum class LogSink { kStderr, kSyslog };

// Sends messages to `sink` under the program name `ident`; messages less urgent than
// `max_priority` (a syslog priority, LOG_ERR .. LOG_DEBUG) are dropped.
void LogSetup(LogSink sink, const char* ident, int max_priority = LOG_INFO);

// Logs one message with a syslog priority. Thread-safe.
void Log(int priority, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace kolvhost

#endif  // KOLV_HOST_LOG_H_
