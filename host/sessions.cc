// SPDX-License-Identifier: Apache-2.0
#include "sessions.h"

#include <sys/random.h>

#include <cstring>

#include "accounts.h"

namespace kolvhost {
namespace {

constexpr size_t kIdBytes = 32;
constexpr size_t kTokenBytes = 16;

}  // namespace

std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    const ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
    if (n <= 0) return "";
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  explicit_bzero(raw.data(), raw.size());
  return out;
}

std::string CookieValue(const std::string& header, const std::string& name) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    size_t b = pos, e = end;
    while (b < e && (header[b] == ' ' || header[b] == '\t')) ++b;
    while (e > b && (header[e - 1] == ' ' || header[e - 1] == '\t')) --e;
    const size_t eq = header.find('=', b);
    if (eq != std::string::npos && eq < e && header.compare(b, eq - b, name) == 0 &&
        eq - b == name.size()) {
      std::string value = header.substr(eq + 1, e - eq - 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      if (value.empty() || value.size() > 128) return "";
      for (char ch : value)
        if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return "";
      return value;
    }
    pos = end + 1;
  }
  return "";
}

SessionStore::SessionStore(SessionOptions options, SteadyClock clock)
    : options_(options), clock_(std::move(clock)) {}

void SessionStore::Expire(SteadyTime now) {
  const std::chrono::seconds idle(options_.idle_timeout_s), life(options_.lifetime_s);
  for (auto it = by_selector_.begin(); it != by_selector_.end();) {
    if (now - it->second.last_used >= idle || now - it->second.created >= life)
      it = by_selector_.erase(it);
    else
      ++it;
  }
}

std::string SessionStore::Create(const std::string& user, std::string* csrf_token) {
  const std::string id = RandomHex(kIdBytes), token = RandomHex(kTokenBytes);
  if (id.empty() || token.empty()) return "";
  const auto now = clock_();
  std::lock_guard<std::mutex> lock(mu_);
  Expire(now);
  std::map<std::string, size_t> per_user;
  for (const auto& [selector, e] : by_selector_) ++per_user[e.session.user];
  // The oldest session of `who`.
  auto oldest_of = [&](const std::string& who) {
    auto oldest = by_selector_.end();
    for (auto it = by_selector_.begin(); it != by_selector_.end(); ++it)
      if (it->second.session.user == who &&
          (oldest == by_selector_.end() || it->second.created < oldest->second.created))
        oldest = it;
    return oldest;
  };
  while (per_user[user] > 0 && per_user[user] >= options_.max_per_user) {
    by_selector_.erase(oldest_of(user));
    --per_user[user];
  }
  while (!by_selector_.empty() && by_selector_.size() >= options_.max_sessions) {
    // The user with most sessions; of several, the one whose oldest session is oldest.
    auto victim = by_selector_.end();
    for (auto it = by_selector_.begin(); it != by_selector_.end(); ++it) {
      if (victim == by_selector_.end()) {
        victim = it;
        continue;
      }
      const size_t n = per_user[it->second.session.user], m = per_user[victim->second.session.user];
      if (n > m || (n == m && it->second.created < victim->second.created)) victim = it;
    }
    victim = oldest_of(victim->second.session.user);
    --per_user[victim->second.session.user];
    by_selector_.erase(victim);
  }
  by_selector_[id.substr(0, kIdBytes)] = Entry{id.substr(kIdBytes), Session{user, token}, now, now};
  *csrf_token = token;
  return id;
}

bool SessionStore::Lookup(const std::string& id, Session* out) {
  if (id.size() != kIdBytes * 2) return false;
  const auto now = clock_();
  std::lock_guard<std::mutex> lock(mu_);
  Expire(now);
  auto it = by_selector_.find(id.substr(0, kIdBytes));
  if (it == by_selector_.end() || !ConstantTimeEqual(it->second.verifier, id.substr(kIdBytes)))
    return false;
  it->second.last_used = now;
  *out = it->second.session;
  return true;
}

void SessionStore::Remove(const std::string& id) {
  if (id.size() != kIdBytes * 2) return;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = by_selector_.find(id.substr(0, kIdBytes));
  if (it != by_selector_.end() && ConstantTimeEqual(it->second.verifier, id.substr(kIdBytes)))
    by_selector_.erase(it);
}

void SessionStore::RemoveIf(const std::function<bool(const std::string& user)>& pred) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = by_selector_.begin(); it != by_selector_.end();) {
    if (pred(it->second.session.user))
      it = by_selector_.erase(it);
    else
      ++it;
  }
}

size_t SessionStore::RemoveOthers(const std::string& user, const std::string& keep) {
  const std::string keep_selector = keep.size() == kIdBytes * 2 ? keep.substr(0, kIdBytes) : "";
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (auto it = by_selector_.begin(); it != by_selector_.end();) {
    if (it->second.session.user == user && it->first != keep_selector) {
      it = by_selector_.erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  return n;
}

size_t SessionStore::size() {
  std::lock_guard<std::mutex> lock(mu_);
  Expire(clock_());
  return by_selector_.size();
}

}  // namespace kolvhost
