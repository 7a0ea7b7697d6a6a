// SPDX-License-Identifier: Apache-2.0
#include "syslog_capture.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace kolvfake {
namespace {
constexpr int kLogErr = 3;  // LOG_ERR
constexpr int kPriorityMask = 0x07;

void Capture(int priority, const char* format, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string message(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(&message[0], message.size() + 1, format, ap);
  Logs().push_back({priority, message});
}
}  // namespace

std::vector<LogEntry>& Logs() {
  static std::vector<LogEntry> logs;
  return logs;
}

void ClearLogs() { Logs().clear(); }

std::vector<std::string> LogTexts(const std::string& file) {
  std::vector<std::string> out;
  for (const LogEntry& e : Logs()) {
    const std::string& m = e.message;
    const std::string prefix = file + ":";
    size_t i = prefix.size();
    bool ok = e.priority == kLogErr && m.compare(0, prefix.size(), prefix) == 0 && i < m.size() &&
              m[i] >= '1' && m[i] <= '9';
    while (ok && i < m.size() && m[i] >= '0' && m[i] <= '9') ++i;
    ok = ok && i < m.size() && m[i] == ' ';
    out.push_back(ok ? m.substr(i + 1)
                     : "UNEXPECTED priority " + std::to_string(e.priority) + ": " + m);
  }
  return out;
}

}  // namespace kolvfake

// Preempt the C library's syslog in this program, and in the modules it loads.
extern "C" {
void syslog(int priority, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  kolvfake::Capture(priority, format, ap);
  va_end(ap);
}
void vsyslog(int priority, const char* format, va_list ap) {
  kolvfake::Capture(priority, format, ap);
}
void __syslog_chk(int priority, int, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  kolvfake::Capture(priority, format, ap);
  va_end(ap);
}
void __vsyslog_chk(int priority, int, const char* format, va_list ap) {
  kolvfake::Capture(priority, format, ap);
}
}
