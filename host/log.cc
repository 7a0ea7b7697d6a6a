// SPDX-License-Identifier: Apache-2.0
#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "log_throttle.h"

namespace kolvhost {
namespace {

LogSink g_sink = LogSink::kStderr;
std::string g_ident = "kolv-webapi";
int g_max_priority = LOG_INFO;
bool g_starting = true;  // errors to stderr too (syslog)
unsigned g_errors = 0;
std::mutex g_mu;
LogThrottle g_throttle(20, std::chrono::seconds(10));

const char* PriorityName(int priority) {
  switch (priority) {
    case LOG_EMERG:
    case LOG_ALERT:
    case LOG_CRIT:
    case LOG_ERR:
      return "error";
    case LOG_WARNING:
      return "warning";
    case LOG_NOTICE:
    case LOG_INFO:
      return "info";
    default:
      return "debug";
  }
}

}  // namespace

void LogSetup(LogSink sink, const char* ident, int max_priority) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_sink = sink;
  g_ident = ident;
  g_max_priority = max_priority;
  if (sink == LogSink::kSyslog) openlog(g_ident.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
}

namespace {

// With g_mu held.
void Emit(int priority, const char* text) {
  if (g_sink == LogSink::kSyslog) syslog(priority, "%s", text);
  if (g_sink == LogSink::kStderr || (g_starting && priority <= LOG_ERR)) {
    // The time in UTC first: a log file of stderr (the emulator's host.log) tells when.
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::fprintf(stderr, "%s %s: %s: %s\n", when, g_ident.c_str(), PriorityName(priority), text);
    std::fflush(stderr);
  }
}

void EmitReports(bool all) {
  for (const std::string& r : g_throttle.TakeReports(LogThrottle::Clock::now(), all))
    Emit(LOG_NOTICE, r.c_str());
}

void LogV(const void* key, int priority, const char* fmt, va_list ap) {
  if (priority > g_max_priority) return;
  char buf[2048];
  vsnprintf(buf, sizeof buf, fmt, ap);
  std::lock_guard<std::mutex> lock(g_mu);
  if (priority <= LOG_ERR) ++g_errors;
  const auto now = LogThrottle::Clock::now();
  EmitReports(false);
  if (g_throttle.Admit(key, buf, now)) Emit(priority, buf);
}

}  // namespace

void Log(int priority, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  LogV(fmt, priority, fmt, ap);
  va_end(ap);
}

void LogAs(const void* key, int priority, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  LogV(key, priority, fmt, ap);
  va_end(ap);
}

void LogServing() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_starting = false;
}

unsigned LogErrorCount() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_errors;
}

void LogFlush(bool all) {
  std::lock_guard<std::mutex> lock(g_mu);
  EmitReports(all);
}

}  // namespace kolvhost
