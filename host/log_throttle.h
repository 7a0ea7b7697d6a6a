// SPDX-License-Identifier: Apache-2.0
// Rate limit of repeated log lines: a flood of one kind of message (a refused
// connection, a mangled request) costs a few lines and a count, not one line each.
#ifndef KOLV_HOST_LOG_THROTTLE_H_
#define KOLV_HOST_LOG_THROTTLE_H_

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "clock.h"

namespace kolvhost {

class LogThrottle {
 public:
  // The times come from the caller (the host's steady clock, SteadyTime).
  using Clock = std::chrono::steady_clock;

  // At most `burst` lines of one kind within each `window`.
  LogThrottle(unsigned burst, std::chrono::milliseconds window) : burst_(burst), window_(window) {}

  // One message of kind `key` (its format string) with text `text`: true when it is to
  // be logged; otherwise it is counted, and the last one kept for the report.
  bool Admit(const void* key, const std::string& text, SteadyTime now);

  // Reports of the kinds whose window has ended with messages suppressed ("N similar
  // messages suppressed in the last S s; the last: TEXT"); `all` reports every kind
  // with a count regardless of its window (at exit).
  std::vector<std::string> TakeReports(SteadyTime now, bool all = false);

  unsigned long long suppressed_total() const { return suppressed_total_; }

 private:
  struct Kind {
    SteadyTime start;
    unsigned logged = 0;
    unsigned long long suppressed = 0;
    std::string last;
  };
  const unsigned burst_;
  const std::chrono::milliseconds window_;
  std::map<const void*, Kind> kinds_;
  unsigned long long suppressed_total_ = 0;
};

}  // namespace kolvhost

#endif  // KOLV_HOST_LOG_THROTTLE_H_
