// SPDX-License-Identifier: Apache-2.0
// Throttling of login guesses, per client address and per user name: after
// `max_failures` failures further attempts wait, longer after each failure that
// follows, up to a cap. Bounded memory. Thread-safe.
#ifndef KOLV_HOST_THROTTLE_H_
#define KOLV_HOST_THROTTLE_H_

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "clock.h"

namespace kolvhost {

struct ThrottleOptions {
  unsigned max_failures = 5;    // failures before attempts wait
  unsigned first_delay_s = 1;   // the first wait; doubles with each failure after it
  unsigned max_delay_s = 60;    // the longest wait
  unsigned forget_s = 15 * 60;  // failures older than this are forgotten
  size_t max_entries = 4096;    // addresses and user names kept each; the stalest go
};

class LoginThrottle {
 public:
  explicit LoginThrottle(ThrottleOptions options = {}, SteadyClock clock = SystemSteadyClock());

  // Before checking a password: 0 when the attempt may go ahead (it then counts as
  // under way until Finish), else the seconds to wait. An address waits for its own
  // failures and for those of the user it names, but a user's failures hold back
  // only addresses that have failed themselves: a flood from one address does not
  // lock the right user out of another.
  unsigned Begin(const std::string& address, const std::string& user);

  // After the check of an attempt that Begin let through. A success forgets the
  // failures of the address and of the user.
  void Finish(const std::string& address, const std::string& user, bool success);

  // After an attempt that Begin let through but that was not checked after all.
  void Cancel(const std::string& address, const std::string& user);

  // The same for a login with a valid device cookie (DeviceCookies) of the user it
  // names, `device` its nonce: it waits only for the failures made with that cookie,
  // and its failures hold back only that cookie, never an address or a user name, so a
  // known browser is not locked out by guesses from its neighbours nor locks them out.
  unsigned BeginDevice(const std::string& device);
  void FinishDevice(const std::string& device, bool success);
  void CancelDevice(const std::string& device);

  // Entries kept (addresses + user names + device cookies).
  size_t size();

 private:
  struct Entry {
    unsigned failures = 0;
    unsigned pending = 0;  // attempts under way
    SteadyTime last_failure, blocked_until;
  };
  using Table = std::map<std::string, Entry>;
  unsigned Wait(const Entry& e, SteadyTime now) const;
  Entry& Get(Table& table, const std::string& key, SteadyTime now);
  void Fail(Table& table, const std::string& key, SteadyTime now);
  void Forget(Table& table, SteadyTime now);

  const ThrottleOptions options_;
  SteadyClock clock_;
  std::mutex mu_;
  Table by_address_, by_user_, by_device_;
};

}  // namespace kolvhost

#endif  // KOLV_HOST_THROTTLE_H_
