// SPDX-License-Identifier: Apache-2.0
#include "conn_shares.h"

namespace kolvhost {

std::map<uintptr_t, ConnectionShares::Conn>::iterator ConnectionShares::OldestWaiting(
    const std::string& address) {
  auto best = conns_.end();
  for (auto it = conns_.begin(); it != conns_.end(); ++it) {
    const Conn& c = it->second;
    if (c.address != address || !c.waiting || c.evicting) continue;
    if (best == conns_.end() || c.since < best->second.since) best = it;
  }
  return best;
}

int ConnectionShares::Evict(std::map<uintptr_t, Conn>::iterator it) {
  it->second.evicting = true;
  ++addresses_[it->second.address].evicting;
  ++evicting_;
  ++evicted_;
  return it->second.fd;
}

ConnectionShares::Decision ConnectionShares::Admit(const std::string& address) {
  std::lock_guard<std::mutex> lock(mu_);
  Decision d;
  if (open_ >= total_ + kSpare) return d;
  auto self = addresses_.find(address);
  const unsigned mine = self == addresses_.end() ? 0 : self->second.live();
  if (mine >= per_address_) {
    auto victim = OldestWaiting(address);
    if (victim == conns_.end()) return d;
    d.evict_fd = Evict(victim);
    d.admit = true;
    return d;
  }
  if (open_ - evicting_ < total_) {
    d.admit = true;
    return d;
  }
  // All slots taken: the address holding most gives one up, if it holds more than the
  // newcomer would.
  const std::string* richest = nullptr;
  unsigned most = 0;
  for (const auto& [addr, a] : addresses_) {
    if (a.live() > most) {
      most = a.live();
      richest = &addr;
    }
  }
  if (!richest || most <= mine + 1) return d;
  auto victim = OldestWaiting(*richest);
  if (victim == conns_.end()) return d;
  d.evict_fd = Evict(victim);
  d.admit = true;
  return d;
}

void ConnectionShares::Opened(uintptr_t id, int fd, const std::string& address) {
  std::lock_guard<std::mutex> lock(mu_);
  Conn c;
  c.fd = fd;
  c.address = address;
  c.since = ++seq_;
  if (!conns_.emplace(id, std::move(c)).second) return;
  ++addresses_[address].open;
  ++open_;
}

void ConnectionShares::SetWaiting(uintptr_t id, bool waiting) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end() || it->second.waiting == waiting) return;
  it->second.waiting = waiting;
  if (waiting) it->second.since = ++seq_;
}

void ConnectionShares::Closed(uintptr_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  auto a = addresses_.find(it->second.address);
  --a->second.open;
  --open_;
  if (it->second.evicting) {
    --a->second.evicting;
    --evicting_;
  }
  if (a->second.open == 0) addresses_.erase(a);
  conns_.erase(it);
}

unsigned ConnectionShares::open() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_;
}

unsigned ConnectionShares::open_from(const std::string& address) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = addresses_.find(address);
  return it == addresses_.end() ? 0 : it->second.open;
}

}  // namespace kolvhost
