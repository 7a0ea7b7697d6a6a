// SPDX-License-Identifier: Apache-2.0
#include "access.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "envelope.h"
#include "log.h"
#include "password_policy.h"

namespace kolvhost {
namespace {

constexpr size_t kMaxUser = 64;
constexpr size_t kMaxPassword = 1024;

AccessAnswer Error(int code, const std::string& message) {
  AccessAnswer a;
  a.status = HostErrorStatus(code);
  a.body = ErrorBody(code, Json::Value(message));
  return a;
}

void Wipe(std::string* s) {
  explicit_bzero(s->data(), s->size());
  s->clear();
}

}  // namespace

int ParseLoginBody(const std::string& body, std::string* user, std::string* password,
                   std::string* message) {
  Json::Value root;
  if (!ParseStrictJson(body, &root, message)) {
    *message = "login body is not valid JSON";  // the parser's text may quote the password
    return kErrBadJson;
  }
  int code = 0;
  if (!root.isObject()) {
    *message = "login body must be a JSON object";
    code = kErrBadEnvelope;
  } else if (root.size() != 2 || !root["username"].isString() || !root["password"].isString()) {
    *message = "login body must be {\"username\": string, \"password\": string}";
    code = kErrBadEnvelope;
  } else {
    *user = root["username"].asString();
    *password = root["password"].asString();
    if (user->empty() || user->size() > kMaxUser || password->empty() ||
        password->size() > kMaxPassword) {
      *message = "\"username\" must have 1-64 bytes and \"password\" 1-1024";
      Wipe(password);
      code = kErrBadEnvelope;
    }
  }
  if (root.isObject() && root["password"].isString()) {
    std::string p = root["password"].asString();
    Wipe(&p);
  }
  return code;
}

int ParsePasswordBody(const std::string& body, std::string* current, std::string* next,
                      std::string* message) {
  Json::Value root;
  if (!ParseStrictJson(body, &root, message)) {
    *message = "password body is not valid JSON";  // the parser's text may quote a password
    return kErrBadJson;
  }
  int code = 0;
  if (!root.isObject() || root.size() != 2 || !root["current"].isString() ||
      !root["new"].isString()) {
    *message = "password body must be {\"current\": string, \"new\": string}";
    code = kErrBadEnvelope;
  } else {
    *current = root["current"].asString();
    *next = root["new"].asString();
    if (current->empty() || current->size() > kMaxPassword || next->empty() ||
        next->size() > kMaxPassword) {
      *message = "\"current\" and \"new\" must have 1-1024 bytes";
      Wipe(current);
      Wipe(next);
      code = kErrBadEnvelope;
    }
  }
  for (const char* key : {"current", "new"}) {
    if (root.isObject() && root[key].isString()) {
      std::string p = root[key].asString();
      Wipe(&p);
    }
  }
  return code;
}

AccessControl::AccessControl(AccessOptions options, SteadyClock clock, Accounts::HashFunc hash)
    : options_(std::move(options)),
      accounts_(std::move(hash)),
      sessions_(options_.sessions, clock),
      throttle_(options_.throttle, clock),
      devices_(options_.device_secret),
      pool_(std::make_unique<WorkerPool>(options_.hash_threads, options_.max_queued_logins)) {}

AccessControl::~AccessControl() { Stop(); }

bool AccessControl::Load(std::string* error) {
  std::lock_guard<std::mutex> lock(file_mu_);
  AccountTable table;
  if (!LoadAccountsFile(options_.accounts_file, &table, error)) return false;
  if (loaded_) {
    // Sessions of a removed account, or of one whose password changed, end now.
    sessions_.RemoveIf([&](const std::string& user) {
      auto it = table.find(user);
      return it == table.end() || it->second != accounts_.HashOf(user);
    });
  }
  accounts_.Set(std::move(table));
  loaded_ = true;
  return true;
}

std::string AccessControl::Cookie(const std::string& id) const {
  std::string c = std::string(kSessionCookie) + "=" + id + "; HttpOnly; SameSite=Strict; Path=/";
  if (id.empty()) c += "; Max-Age=0";
  if (options_.secure_cookie) c += "; Secure";
  return c;
}

std::string AccessControl::DeviceCookie(const std::string& value) const {
  if (value.empty()) return "";
  std::string c = std::string(kDeviceCookie) + "=" + value +
                  "; Max-Age=" + std::to_string(kDeviceCookieDays * 86400) +
                  "; HttpOnly; SameSite=Strict; Path=/webapi";
  if (options_.secure_cookie) c += "; Secure";
  return c;
}

std::string AccessControl::DeviceOf(const char* cookie, const std::string& user) const {
  return cookie ? devices_.Check(CookieValue(cookie, kDeviceCookie), user) : "";
}

void AccessControl::Audit(const std::string& user, const std::string& peer, const char* what,
                          int code) {
  if (!audit_) return;
  AuditEvent e;
  e.user = user;
  e.addr = peer;
  e.api = "webapi";
  e.method = what;
  e.code = code;
  audit_->Record(e);
}

AccessAnswer AccessControl::ReadAudit(const char* cookie, const char* cursor, const char* limit) {
  const std::string id = cookie ? CookieValue(cookie, kSessionCookie) : "";
  SessionStore::Session s;
  if (id.empty() || !sessions_.Lookup(id, &s))
    return Error(kErrNoSession, "not logged in, or the session has ended: log in first");
  auto number = [](const char* text, unsigned long long def, unsigned long long max,
                   unsigned long long* out) {
    if (!text || !*text) {
      *out = def;
      return true;
    }
    char* end = nullptr;
    errno = 0;
    *out = std::strtoull(text, &end, 10);
    return !errno && !*end && text[0] != '-' && *out <= max;
  };
  unsigned long long from = 0, count = 0;
  if (!number(cursor, 0, ~0ull >> 1, &from) || !number(limit, 50, 500, &count) || count == 0)
    return Error(kErrBadParams, "cursor must be a record number and limit 1-500");
  Json::Value data(Json::objectValue);
  data["records"] = Json::Value(Json::arrayValue);
  uint64_t next = from;
  if (audit_)
    for (Json::Value& r : audit_->Read(from, count, &next)) data["records"].append(std::move(r));
  data["next"] = static_cast<Json::UInt64>(next);
  AccessAnswer a;
  a.body = SuccessBody(data);
  return a;
}

int AccessControl::CheckCall(const char* cookie, const char* csrf, std::string* message,
                             std::string* user) {
  const std::string id = cookie ? CookieValue(cookie, kSessionCookie) : "";
  SessionStore::Session s;
  if (id.empty() || !sessions_.Lookup(id, &s)) {
    *message = "not logged in, or the session has ended: log in first";
    return kErrNoSession;
  }
  if (!csrf || !ConstantTimeEqual(csrf, s.csrf_token)) {
    *message =
        std::string(kCsrfHeader) + (csrf ? " is not this session's token" : " header missing");
    return kErrBadCsrf;
  }
  if (user) *user = s.user;
  return 0;
}

AccessAnswer AccessControl::LoggedIn(const std::string& user, const std::string& old_id) {
  if (!old_id.empty()) sessions_.Remove(old_id);  // a login never keeps a session id it was given
  std::string token;
  const std::string id = sessions_.Create(user, &token);
  if (id.empty()) {
    Log(LOG_ERR, "no random bytes for a session");
    return Error(kErrLoginBusy, "no session could be made; try again");
  }
  Json::Value data(Json::objectValue);
  data["csrf_token"] = token;
  data["idle_timeout_s"] = options_.sessions.idle_timeout_s;
  if (audit_ && audit_->has_file()) data["failed_logins"] = audit_->FailedLogins(user);
  AccessAnswer a;
  a.body = SuccessBody(data);
  a.set_cookie = Cookie(id);
  return a;
}

unsigned AccessControl::BeginAttempt(const std::string& peer, const std::string& user,
                                     const std::string& device) {
  return device.empty() ? throttle_.Begin(peer, user) : throttle_.BeginDevice(device);
}

void AccessControl::EndAttempt(const std::string& peer, const std::string& user,
                               const std::string& device, Attempt outcome) {
  if (outcome == Attempt::kCancelled) {
    if (device.empty())
      throttle_.Cancel(peer, user);
    else
      throttle_.CancelDevice(device);
    return;
  }
  const bool ok = outcome == Attempt::kSucceeded;
  if (device.empty())
    throttle_.Finish(peer, user, ok);
  else
    throttle_.FinishDevice(device, ok);
}

bool AccessControl::Login(const std::string& body, const std::string& peer, const char* cookie,
                          AccessAnswer* now, std::function<void(AccessAnswer)> done) {
  std::string user, password, message;
  if (const int code = ParseLoginBody(body, &user, &password, &message)) {
    Log(LOG_INFO, "login from %s refused: %s", peer.c_str(), message.c_str());
    *now = Error(code, message);
    return true;
  }
  const std::string device = DeviceOf(cookie, user);
  if (const unsigned wait = BeginAttempt(peer, user, device)) {
    Wipe(&password);
    Log(LOG_DEBUG, "login from %s throttled for %u s", peer.c_str(), wait);
    Audit(accounts_.HashOf(user).empty() ? "" : user, peer, "login", kErrThrottled);
    *now =
        Error(kErrThrottled, "too many failed logins; try again in " + std::to_string(wait) + " s");
    now->retry_after = wait;
    return true;
  }
  const std::string old_id = cookie ? CookieValue(cookie, kSessionCookie) : "";
  auto finish = [this, peer, user, device](bool ok) {
    EndAttempt(peer, user, device, ok ? Attempt::kSucceeded : Attempt::kFailed);
  };
  auto cancel = [this, peer, user, device] { EndAttempt(peer, user, device, Attempt::kCancelled); };
  auto task = [this, user, password, peer, old_id, done, finish, cancel,
               known_device = !device.empty()](bool run) mutable {
    if (!run) {
      Wipe(&password);
      cancel();
      AccessAnswer a = Error(kErrLoginBusy, "the host is stopping");
      a.retry_after = 1;
      done(std::move(a));
      return;
    }
    const bool ok = accounts_.Verify(user, password);
    Wipe(&password);
    finish(ok);
    if (ok) {
      Log(LOG_INFO, "login of %s from %s%s", user.c_str(), peer.c_str(),
          known_device ? " (a known browser)" : "");
      AccessAnswer a = LoggedIn(user, old_id);
      if (a.status == 200) a.set_device = DeviceCookie(devices_.Issue(user));
      Audit(user, peer, "login", a.status == 200 ? 0 : kErrLoginBusy);
      done(std::move(a));
      return;
    }
    // An unknown name may be a password typed in the wrong field: not logged.
    const bool known = !accounts_.HashOf(user).empty();
    Log(LOG_NOTICE, "failed login for %s from %s", known ? user.c_str() : "an unknown user",
        peer.c_str());
    Audit(known ? user : "", peer, "login", kErrLoginFailed);
    done(Error(kErrLoginFailed, "wrong user name or password"));
  };
  Wipe(&password);
  if (!pool_->Submit(std::move(task))) {
    cancel();
    Log(LOG_WARNING, "login from %s refused: too many logins under way", peer.c_str());
    *now = Error(kErrLoginBusy, "too many logins under way; try again");
    now->retry_after = 1;
    return true;
  }
  return false;
}

bool AccessControl::ChangePassword(const std::string& body, const std::string& peer,
                                   const char* cookie, AccessAnswer* now,
                                   std::function<void(AccessAnswer)> done) {
  const std::string id = cookie ? CookieValue(cookie, kSessionCookie) : "";
  SessionStore::Session s;
  if (id.empty() || !sessions_.Lookup(id, &s)) {
    *now = Error(kErrNoSession, "not logged in, or the session has ended: log in first");
    return true;
  }
  std::string current, next, message;
  if (const int code = ParsePasswordBody(body, &current, &next, &message)) {
    Log(LOG_INFO, "password change of %s from %s refused: %s", s.user.c_str(), peer.c_str(),
        message.c_str());
    *now = Error(code, message);
    return true;
  }
  if (!CheckNewPassword(next, &message)) {
    Wipe(&current);
    Wipe(&next);
    Log(LOG_INFO, "password change of %s from %s refused: %s", s.user.c_str(), peer.c_str(),
        message.c_str());
    Audit(s.user, peer, "password", kErrWeakPassword);
    *now = Error(kErrWeakPassword, "the new password is refused: " + message);
    return true;
  }
  const std::string user = s.user;
  const std::string device = DeviceOf(cookie, user);
  if (const unsigned wait = BeginAttempt(peer, user, device)) {
    Wipe(&current);
    Wipe(&next);
    *now =
        Error(kErrThrottled, "too many failed logins; try again in " + std::to_string(wait) + " s");
    now->retry_after = wait;
    return true;
  }
  auto finish = [this, peer, user, device](bool ok) {
    EndAttempt(peer, user, device, ok ? Attempt::kSucceeded : Attempt::kFailed);
  };
  auto cancel = [this, peer, user, device] { EndAttempt(peer, user, device, Attempt::kCancelled); };
  auto task = [this, user, current, next, peer, id, done, finish, cancel](bool run) mutable {
    if (!run) {
      Wipe(&current);
      Wipe(&next);
      cancel();
      AccessAnswer a = Error(kErrLoginBusy, "the host is stopping");
      a.retry_after = 1;
      done(std::move(a));
      return;
    }
    const bool ok = accounts_.Verify(user, current);
    Wipe(&current);
    finish(ok);
    if (!ok) {
      Wipe(&next);
      Log(LOG_NOTICE, "password change of %s from %s refused: the current password is wrong",
          user.c_str(), peer.c_str());
      Audit(user, peer, "password", kErrLoginFailed);
      done(Error(kErrLoginFailed, "the current password is wrong"));
      return;
    }
    std::string hash, error;
    const bool hashed = HashPassword(next, &hash, &error, options_.hash_cost);
    Wipe(&next);
    AccountTable table;
    bool saved = false;
    if (hashed) {
      std::lock_guard<std::mutex> lock(file_mu_);
      saved = ReplaceAccountHash(options_.accounts_file, user, hash, &table, &error);
      if (saved) accounts_.Set(std::move(table));
    }
    if (!saved) {
      Log(LOG_ERR, "password change of %s from %s failed: %s; the old password stays", user.c_str(),
          peer.c_str(), error.c_str());
      Audit(user, peer, "password", kErrNotSaved);
      done(Error(kErrNotSaved, "the new password could not be saved; the old one stays"));
      return;
    }
    const size_t ended = sessions_.RemoveOthers(user, id);
    Log(LOG_NOTICE, "password of %s changed from %s; %zu other session%s ended", user.c_str(),
        peer.c_str(), ended, ended == 1 ? "" : "s");
    Audit(user, peer, "password", 0);
    AccessAnswer a;
    a.body = SuccessBody(Json::Value());
    done(std::move(a));
  };
  Wipe(&current);
  Wipe(&next);
  if (!pool_->Submit(std::move(task))) {
    cancel();
    *now = Error(kErrLoginBusy, "too many logins under way; try again");
    now->retry_after = 1;
    return true;
  }
  return false;
}

AccessAnswer AccessControl::Session(const char* cookie) {
  const std::string id = cookie ? CookieValue(cookie, kSessionCookie) : "";
  SessionStore::Session s;
  if (id.empty() || !sessions_.Lookup(id, &s))
    return Error(kErrNoSession, "not logged in, or the session has ended");
  Json::Value data(Json::objectValue);
  data["csrf_token"] = s.csrf_token;
  data["idle_timeout_s"] = options_.sessions.idle_timeout_s;
  AccessAnswer a;
  a.body = SuccessBody(data);
  return a;
}

AccessAnswer AccessControl::Logout(const char* cookie, const char* csrf, const std::string& peer) {
  const std::string id = cookie ? CookieValue(cookie, kSessionCookie) : "";
  SessionStore::Session s;
  if (!id.empty() && sessions_.Lookup(id, &s)) {
    if (!csrf || !ConstantTimeEqual(csrf, s.csrf_token))
      return Error(kErrBadCsrf, std::string(kCsrfHeader) +
                                    (csrf ? " is not this session's token" : " header missing"));
    sessions_.Remove(id);
    Log(LOG_INFO, "logout of %s", s.user.c_str());
    Audit(s.user, peer, "logout", 0);
  }
  AccessAnswer a;
  a.body = SuccessBody(Json::Value());
  a.set_cookie = Cookie("");
  return a;
}

void AccessControl::Stop() {
  if (pool_) pool_->Stop();
}

}  // namespace kolvhost
