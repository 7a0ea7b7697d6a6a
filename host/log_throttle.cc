// SPDX-License-Identifier: Apache-2.0
#include "log_throttle.h"

namespace kolvhost {

bool LogThrottle::Admit(const void* key, const std::string& text, SteadyTime now) {
  Kind& k = kinds_[key];
  if (k.logged == 0 && k.suppressed == 0) k.start = now;
  if (now - k.start >= window_ && k.suppressed == 0) {
    k.start = now;  // a new window; one with a count left is reported first
    k.logged = 0;
  }
  if (k.logged < burst_ && k.suppressed == 0) {
    ++k.logged;
    return true;
  }
  ++k.suppressed;
  ++suppressed_total_;
  k.last = text;
  return false;
}

std::vector<std::string> LogThrottle::TakeReports(SteadyTime now, bool all) {
  std::vector<std::string> out;
  for (auto it = kinds_.begin(); it != kinds_.end();) {
    Kind& k = it->second;
    const auto age = now - k.start;
    if (k.suppressed > 0 && (all || age >= window_)) {
      const long long s = std::chrono::duration_cast<std::chrono::seconds>(age).count();
      out.push_back(std::to_string(k.suppressed) + " similar message" +
                    (k.suppressed == 1 ? "" : "s") + " suppressed in the last " +
                    std::to_string(s < 1 ? 1 : s) + " s; the last: " + k.last);
      k.suppressed = 0;
      k.logged = 0;
      k.start = now;
      k.last.clear();
    }
    // Kinds quiet for a whole window are forgotten; the map stays small.
    if (k.suppressed == 0 && now - k.start >= window_) {
      it = kinds_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

}  // namespace kolvhost
