// SPDX-License-Identifier: Apache-2.0
// Captures the syslog lines of the test program: linking this defines syslog, vsyslog
// and their _FORTIFY_SOURCE forms (__syslog_chk, __vsyslog_chk), so nothing reaches the
// system log.
#ifndef KOLV_TESTS_FAKES_SYSLOG_CAPTURE_H_
#define KOLV_TESTS_FAKES_SYSLOG_CAPTURE_H_

#include <string>
#include <vector>

namespace kolvfake {

struct LogEntry {
  int priority;
  std::string message;  // the format with its arguments expanded
};

std::vector<LogEntry>& Logs();
void ClearLogs();

// The messages as "FILE:LINE TEXT" lines of `file`, logged at LOG_ERR, with a positive
// LINE, reduced to their TEXT. Any other line comes back whole, prefixed "UNEXPECTED ".
std::vector<std::string> LogTexts(const std::string& file);

}  // namespace kolvfake

#endif  // KOLV_TESTS_FAKES_SYSLOG_CAPTURE_H_
