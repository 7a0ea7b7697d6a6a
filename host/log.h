// SPDX-License-Identifier: Apache-2.0
// Logging of the host programs: to stderr (each line after its UTC time) or to syslog,
// one line a message.
#ifndef KOLV_HOST_LOG_H_
#define KOLV_HOST_LOG_H_

#include <syslog.h>

namespace kolvhost {

enum class LogSink { kStderr, kSyslog };

// Sends messages to `sink` under the program name `ident`; messages less urgent than
// `max_priority` (a syslog priority, LOG_ERR .. LOG_DEBUG) are dropped. With syslog,
// errors go to stderr as well until LogServing(): a start that fails tells whoever
// started it why, with or without a syslog daemon.
void LogSetup(LogSink sink, const char* ident, int max_priority = LOG_INFO);

// The program is serving: from now on errors go to the sink alone.
void LogServing();

// How many errors (LOG_ERR and more urgent) were logged so far.
unsigned LogErrorCount();

// Logs one message with a syslog priority. Thread-safe. Messages of one format are
// rate-limited (20 lines each 10 s); the ones suppressed are counted and reported once
// their window ends, with the last of them.
void Log(int priority, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// As Log, rate-limited as messages of the format `key` (a library's own format).
void LogAs(const void* key, int priority, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Reports the counts of suppressed messages whose window has ended (all of them when
// `all`, at exit). Log does this too; call it now and then when nothing else logs.
void LogFlush(bool all = false);

}  // namespace kolvhost

#endif  // KOLV_HOST_LOG_H_
