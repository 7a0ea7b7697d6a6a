// SPDX-License-Identifier: Apache-2.0
// Access to the web API: accounts, login sessions and the login throttle together,
// apart from HTTP. POST /webapi/login, /webapi/session and /webapi/logout are
// answered here; every POST /webapi/entry is checked here before any module runs.
#ifndef KOLV_HOST_ACCESS_H_
#define KOLV_HOST_ACCESS_H_

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "accounts.h"
#include "audit.h"
#include "device_cookie.h"
#include "sessions.h"
#include "throttle.h"
#include "worker_pool.h"

namespace kolvhost {

constexpr const char* kSessionCookie = "kolv_session";
constexpr const char* kCsrfHeader = "X-KOLV-CSRF";

// What goes back for a login, session or logout request.
struct AccessAnswer {
  int status = 200;
  std::string body;          // the envelope
  std::string set_cookie;    // a Set-Cookie value, or empty
  std::string set_device;    // a second one: the device cookie, or empty
  unsigned retry_after = 0;  // seconds for Retry-After, or 0
};

// Decodes a login body {"username": U, "password": P} (both strings, U 1-64 and P
// 1-1024 bytes; other members are refused). Returns 0, or kErrBadJson /
// kErrBadEnvelope with `message` set. The message never holds the password.
int ParseLoginBody(const std::string& body, std::string* user, std::string* password,
                   std::string* message);

struct AccessOptions {
  std::string accounts_file;
  SessionOptions sessions;
  ThrottleOptions throttle;
  unsigned hash_threads = 2;     // logins checked at once
  size_t max_queued_logins = 8;  // logins waiting for a thread; more answer 503
  bool secure_cookie = false;    // served over TLS: the cookie is Secure
  unsigned hash_cost = 0;        // yescrypt cost of a changed password (0: the default)
  std::string device_secret;     // signs device cookies (LoadOrCreateDeviceSecret); empty: none
};

// Decodes a password change body {"current": C, "new": N} (both strings, 1-1024
// bytes; nothing else). Returns 0, or kErrBadJson / kErrBadEnvelope with `message`
// set, which never holds a password.
int ParsePasswordBody(const std::string& body, std::string* current, std::string* next,
                      std::string* message);

class AccessControl {
 public:
  explicit AccessControl(AccessOptions options, SteadyClock clock = SystemSteadyClock(),
                         Accounts::HashFunc hash = CryptHash);
  ~AccessControl();

  // Reads the accounts file. On a reload a failure keeps the accounts in use; the
  // sessions of users that are gone or whose hash changed end. Returns true, or false
  // with `error` set.
  bool Load(std::string* error);

  // For a call: 0 when `cookie` (the Cookie header, may be null) names a live session
  // and `csrf` is its token; else kErrNoSession or kErrBadCsrf with `message` set.
  int CheckCall(const char* cookie, const char* csrf, std::string* message,
                std::string* user = nullptr);

  // Records go to `audit` (it must outlive this); before any request.
  void set_audit(AuditLog* audit) { audit_ = audit; }

  // GET /webapi/audit: the records after `cursor` (0: the newest), at most `limit`
  // (1-500), for a live session named by `cookie` (no token: it changes nothing).
  AccessAnswer ReadAudit(const char* cookie, const char* cursor, const char* limit);

  // A login from `peer`. Returns true with `now` set when it is answered at once (a
  // bad body, throttled, busy); else false, and `done` is called once with the
  // answer from a worker thread (or from Stop, with a 503). A valid device cookie in
  // `cookie` for the user named makes it throttled by that cookie alone
  // (LoginThrottle::BeginDevice); a success sets a new device cookie.
  bool Login(const std::string& body, const std::string& peer, const char* cookie,
             AccessAnswer* now, std::function<void(AccessAnswer)> done);

  // POST /webapi/password from `peer`, in the session named by `cookie` (its token
  // checked by CheckCall before): the current password must be right (a wrong one
  // counts as a failed login of the user) and the new one pass CheckNewPassword. The
  // accounts file is then rewritten (ReplaceAccountHash) and every other session of
  // the user ends. Answered at once (true, `now`) or from a worker thread as Login.
  bool ChangePassword(const std::string& body, const std::string& peer, const char* cookie,
                      AccessAnswer* now, std::function<void(AccessAnswer)> done);

  // POST /webapi/session: the token of the live session named by `cookie`, else 401.
  AccessAnswer Session(const char* cookie);

  // POST /webapi/logout: ends the session named by `cookie` (its token must come in
  // `csrf`); without a live session it only clears the cookie.
  AccessAnswer Logout(const char* cookie, const char* csrf, const std::string& peer = "");

  // Ends the login workers: waiting logins are answered 503.
  void Stop();

  SessionStore& sessions() { return sessions_; }

 private:
  AccessAnswer LoggedIn(const std::string& user, const std::string& cookie_id);
  void Audit(const std::string& user, const std::string& peer, const char* what, int code);
  std::string Cookie(const std::string& id) const;
  std::string DeviceCookie(const std::string& value) const;
  // The device nonce of a valid device cookie in `cookie` for `user`, else empty.
  std::string DeviceOf(const char* cookie, const std::string& user) const;
  // A password check through the throttle: by the device cookie's nonce `device` when
  // there is one, else by `peer` and `user`. BeginAttempt is LoginThrottle::Begin's
  // answer; EndAttempt ends an attempt it let through, checked or not.
  enum class Attempt { kSucceeded, kFailed, kCancelled };
  unsigned BeginAttempt(const std::string& peer, const std::string& user,
                        const std::string& device);
  void EndAttempt(const std::string& peer, const std::string& user, const std::string& device,
                  Attempt outcome);

  const AccessOptions options_;
  Accounts accounts_;
  SessionStore sessions_;
  LoginThrottle throttle_;
  DeviceCookies devices_;
  AuditLog* audit_ = nullptr;
  std::unique_ptr<WorkerPool> pool_;
  std::mutex file_mu_;  // the accounts file and the accounts in use, read or replaced
  bool loaded_ = false;
};

}  // namespace kolvhost

#endif  // KOLV_HOST_ACCESS_H_
