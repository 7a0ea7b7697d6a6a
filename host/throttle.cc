// SPDX-License-Identifier: Apache-2.0
#include "throttle.h"

#include <algorithm>

namespace kolvhost {

LoginThrottle::LoginThrottle(ThrottleOptions options, SteadyClock clock)
    : options_(options), clock_(std::move(clock)) {}

unsigned LoginThrottle::Wait(const Entry& e, SteadyTime now) const {
  if (now < e.blocked_until) {
    const auto left = std::chrono::ceil<std::chrono::seconds>(e.blocked_until - now).count();
    return static_cast<unsigned>(std::max<long long>(1, left));
  }
  // Attempts under way count as failures until they end, so that parallel guesses
  // cannot pass the limit; once over it, one attempt at a time.
  if (e.failures < options_.max_failures ? e.failures + e.pending >= options_.max_failures
                                         : e.pending > 0)
    return 1;
  return 0;
}

void LoginThrottle::Forget(Table& table, SteadyTime now) {
  const std::chrono::seconds forget(options_.forget_s);
  for (auto it = table.begin(); it != table.end();) {
    const Entry& e = it->second;
    if (e.pending == 0 && now >= e.blocked_until && now - e.last_failure >= forget)
      it = table.erase(it);
    else
      ++it;
  }
}

LoginThrottle::Entry& LoginThrottle::Get(Table& table, const std::string& key, SteadyTime now) {
  auto it = table.find(key);
  if (it != table.end()) return it->second;
  if (table.size() >= options_.max_entries) Forget(table, now);
  if (table.size() >= options_.max_entries) {
    auto stalest = std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
      return a.second.last_failure < b.second.last_failure;
    });
    table.erase(stalest);
  }
  Entry& e = table[key];
  e.last_failure = now;
  return e;
}

unsigned LoginThrottle::Begin(const std::string& address, const std::string& user) {
  const auto now = clock_();
  std::lock_guard<std::mutex> lock(mu_);
  auto a = by_address_.find(address);
  auto u = by_user_.find(user);
  const std::chrono::seconds forget(options_.forget_s);
  const bool address_failed =
      a != by_address_.end() && a->second.failures > 0 && now - a->second.last_failure < forget;
  unsigned wait = a != by_address_.end() ? Wait(a->second, now) : 0;
  if (address_failed && u != by_user_.end()) wait = std::max(wait, Wait(u->second, now));
  if (wait) return wait;
  ++Get(by_address_, address, now).pending;
  ++Get(by_user_, user, now).pending;
  return 0;
}

void LoginThrottle::Fail(Table& table, const std::string& key, SteadyTime now) {
  Entry& e = Get(table, key, now);
  if (e.pending) --e.pending;
  if (now - e.last_failure >= std::chrono::seconds(options_.forget_s)) e.failures = 0;
  ++e.failures;
  e.last_failure = now;
  if (e.failures >= options_.max_failures) {
    const unsigned over = std::min(e.failures - options_.max_failures, 16u);
    const unsigned long long delay = std::min<unsigned long long>(
        options_.max_delay_s, static_cast<unsigned long long>(options_.first_delay_s) << over);
    e.blocked_until = now + std::chrono::seconds(delay);
  }
}

void LoginThrottle::Finish(const std::string& address, const std::string& user, bool success) {
  const auto now = clock_();
  std::lock_guard<std::mutex> lock(mu_);
  if (success) {
    for (auto* t : {&by_address_, &by_user_}) {
      auto it = t->find(t == &by_address_ ? address : user);
      if (it == t->end()) continue;
      if (it->second.pending > 1) {
        --it->second.pending;
        it->second.failures = 0;
        it->second.blocked_until = {};
      } else {
        t->erase(it);
      }
    }
    return;
  }
  Fail(by_address_, address, now);
  Fail(by_user_, user, now);
}

void LoginThrottle::Cancel(const std::string& address, const std::string& user) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto* t : {&by_address_, &by_user_}) {
    auto it = t->find(t == &by_address_ ? address : user);
    if (it != t->end() && it->second.pending) --it->second.pending;
  }
}

unsigned LoginThrottle::BeginDevice(const std::string& device) {
  const auto now = clock_();
  std::lock_guard<std::mutex> lock(mu_);
  auto d = by_device_.find(device);
  if (const unsigned wait = d != by_device_.end() ? Wait(d->second, now) : 0) return wait;
  ++Get(by_device_, device, now).pending;
  return 0;
}

void LoginThrottle::FinishDevice(const std::string& device, bool success) {
  const auto now = clock_();
  std::lock_guard<std::mutex> lock(mu_);
  if (!success) {
    Fail(by_device_, device, now);
    return;
  }
  auto it = by_device_.find(device);
  if (it == by_device_.end()) return;
  if (it->second.pending > 1) {
    --it->second.pending;
    it->second.failures = 0;
    it->second.blocked_until = {};
  } else {
    by_device_.erase(it);
  }
}

void LoginThrottle::CancelDevice(const std::string& device) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = by_device_.find(device);
  if (it != by_device_.end() && it->second.pending) --it->second.pending;
}

size_t LoginThrottle::size() {
  std::lock_guard<std::mutex> lock(mu_);
  return by_address_.size() + by_user_.size() + by_device_.size();
}

}  // namespace kolvhost
