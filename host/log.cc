#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace kolvhost {
namespace {

LogSink g_sink = LogSink::kStderr;
std::string g_ident = "kolv-webapi";
int g_max_priority = LOG_INFO;
std::mutex g_mu;

const char* PriorityName(int priority) {
  switch (priority) {
    case LOG_EMERG: case LOG_ALERT: case LOG_CRIT: case LOG_ERR: return "error";
    case LOG_WARNING: return "warning";
    case LOG_NOTICE: case LOG_INFO: return "info";
    default: return "debug";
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

void Log(int priority, const char* fmt, ...) {
  if (priority > g_max_priority) return;
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_sink == LogSink::kSyslog) {
    syslog(priority, "%s", buf);
  } else {
    std::fprintf(stderr, "%s: %s: %s\n", g_ident.c_str(), PriorityName(priority), buf);
    std::fflush(stderr);
  }
}

}  // namespace kolvhost
