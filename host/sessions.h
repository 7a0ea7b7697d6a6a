// SPDX-License-Identifier: Apache-2.0
// Login sessions, in memory only: a random id (the cookie) and a CSRF token each,
// with an idle timeout, an absolute lifetime and a cap on their number.
#ifndef KOLV_HOST_SESSIONS_H_
#define KOLV_HOST_SESSIONS_H_

#include <map>
#include <mutex>
#include <string>

#include "clock.h"

namespace kolvhost {

// `bytes` random bytes from getrandom as lower-case hex; empty if the kernel gives none.
std::string RandomHex(size_t bytes);

// The value of cookie `name` in a Cookie header ("a=1; name=value"); empty when it
// is not there. The value is returned only when it is 1-128 characters of [0-9a-f].
std::string CookieValue(const std::string& header, const std::string& name);

struct SessionOptions {
  unsigned idle_timeout_s = 300;
  unsigned lifetime_s = 12 * 3600;
  size_t max_sessions = 32;
  size_t max_per_user = 8;
};

class SessionStore {
 public:
  struct Session {
    std::string user;
    std::string csrf_token;
  };

  explicit SessionStore(SessionOptions options, SteadyClock clock = SystemSteadyClock());

  // A new session for `user`: its id (64 hex digits, 256 random bits) and token (32
  // hex digits). At the user's cap the user's oldest session goes; at the cap of all,
  // the oldest of the user who has most (so that logins of one user never end
  // another's only session). Empty id when no random bytes could be had.
  std::string Create(const std::string& user, std::string* csrf_token);

  // The live session with `id`; each lookup counts as activity (restarts the idle
  // timeout). False for an unknown, idle or expired id.
  bool Lookup(const std::string& id, Session* out);

  // Ends one session (no-op for an unknown id), or every session whose user `pred`
  // names.
  void Remove(const std::string& id);
  void RemoveIf(const std::function<bool(const std::string& user)>& pred);
  // Ends every session of `user` but the one with id `keep`; returns how many ended.
  size_t RemoveOthers(const std::string& user, const std::string& keep);

  size_t size();
  const SessionOptions& options() const { return options_; }

 private:
  struct Entry {
    std::string verifier;  // the id's second half, compared in constant time
    Session session;
    SteadyTime created, last_used;
  };
  void Expire(SteadyTime now);

  const SessionOptions options_;
  SteadyClock clock_;
  std::mutex mu_;
  std::map<std::string, Entry> by_selector_;  // the id's first half
};

}  // namespace kolvhost

#endif  // KOLV_HOST_SESSIONS_H_
